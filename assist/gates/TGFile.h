// One row of tg_file: a gate entry that went into a package, with its upload state.
#pragma once

#include <QString>
#include <QtGlobal>

struct TGFile {
    QString tgfid;
    QString tgfpath_Abs;
    int tgftype = 0;  // 0 empty folder, 1 file
    quint64 tgfsize = 0;
    qint64 lastModifiedTime = 0;  // ms since the epoch; 0 for a folder
    int tgfstate = 0;             // 0 packaged, 1 uploading, 2 uploaded, 3 stopped
    QString tgPath;
    QString fileID;
    QString taskID;
    QString pkgID;
    QString projectID;
};
