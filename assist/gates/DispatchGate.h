// The gate store's gate: definition, enabled flag and the queue of entries waiting to be sent.
#pragma once

#include "gates/TGBase.h"

#include <QList>

#include <shared_mutex>

struct DispatchLiveFile {
    QString filePath;
    int type = 0;  // 0 empty folder, 1 file
    quint64 size = 0;
    qint64 lastModifiedTime = 0;  // ms since the epoch; 0 for a folder
    QString tgPath;
};

struct DispatchGate : RealTimeGate {
    QList<DispatchLiveFile> liveFiles;  // oldest first
    std::shared_mutex liveLock;         // guards liveFiles
};
