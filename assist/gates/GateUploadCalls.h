// The desktop core's package and upload-task calls that the sender makes, behind one small
// interface so the sender can be run against a scripted server in tests.
#pragma once

#include "core/PortalFile.h"
#include "dispatch/DispatchRecords.h"

#include "CDataStruct.h"

#include <QList>
#include <QString>
#include <QStringList>

class GateUploadCalls {
public:
    virtual ~GateUploadCalls() = default;

    // 0 with the package id set, else the core's code.
    virtual int CreatePackagePortalV3(const QString& projectID, const QString& title,
                                      const QString& notes, const QStringList& receiverIDs,
                                      const QList<PortalFile*>& files,
                                      const QList<PortalFile*>& folders, QString& pkgID) = 0;
    // Appends the package's files as the server lists them; 0 or the core's code.
    virtual int GetUploadPackageFiles(const QString& pkgID, QList<FileStat_t>& files) = 0;
    // Creates (and with start 1 starts) the package's upload task for the gate; 0 or the code.
    virtual int CreateUploadTask(const QString& tgPath, const QString& pkgID, int start,
                                 RealTimeTask& task) = 0;
};
