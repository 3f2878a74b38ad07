// A gate's definition, as its tgbase.dat stores it, and the definition with its enabled flag.
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

struct TGBase {
    QString tgPath;  // absolute, without a trailing "/"; the gate's key everywhere
    QString tgName;
    qint64 createTime = 0;
    qint64 pkgSize = 0;  // entries go into one package until their sizes reach it
    QString notes;
    QString projectID;
    QString ownerID;
    QStringList receiverIDs;
    qint32 fileSortType = 0;  // 0 name, 1 time, 2 size, 128 type; anything else name
    qint32 depth = 0;         // folder levels below the gate that are watched; 0 all
    qint8 isShowHiddenFile = 0;
    qint8 uploadedOption = 0;  // after upload: 0 keep, 1 delete, 2 move into "Sent"
};

struct RealTimeGate : TGBase {
    qint32 enable = 0;  // non-zero: watched, scanned and sent
};

// What a new gate's definition holds where its creator names nothing else.
inline TGBase GateCreationDefaults() {
    TGBase base;
    base.pkgSize = 524288000;
    base.notes = "automatic upload";
    base.fileSortType = 0;
    base.depth = 3;
    base.isShowHiddenFile = 0;
    base.uploadedOption = 0;
    return base;
}
