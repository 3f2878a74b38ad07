// One row of tg_record: a gate the user made (its definition lives in the gate's tgbase.dat).
#pragma once

#include <QString>
#include <QtGlobal>

struct TGRecord {
    QString tgID;  // creation seconds followed by the owner id, made unique on insert
    QString tgPath;
    QString ownerID;
    qint64 buildTime = 0;  // epoch seconds; gates load newest first
    int enable = 0;
};
