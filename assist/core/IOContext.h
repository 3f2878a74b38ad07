// The file-access context of one user session: the user pointer of both file-access
// tables the kit calls. It holds the members of every merged small-file entry (matched by
// their combination_fname when the kit opens that entry) and the download folder; the mutex
// guards both, since the kit's threads read them while package building and the settings
// change them.
#pragma once

#include "dispatch/SFile.h"

#include <QList>
#include <QMutex>
#include <QString>

struct IOContext {
    QList<SFile*> smallFiles;  // owned
    QString downloadDir;
    QMutex mutex;

    ~IOContext() { qDeleteAll(smallFiles); }
};
