// The sender's package and task calls made on the desktop core.
#pragma once

#include "gates/GateUploadCalls.h"

class NorixCore;

class CoreGateUploadCalls final : public GateUploadCalls {
public:
    explicit CoreGateUploadCalls(NorixCore* core) : m_pCore(core) {}

    int CreatePackagePortalV3(const QString& projectID, const QString& title, const QString& notes,
                              const QStringList& receiverIDs, const QList<PortalFile*>& files,
                              const QList<PortalFile*>& folders, QString& pkgID) override;
    // The package's files, read page by page (200 a page) until the server's count is reached.
    int GetUploadPackageFiles(const QString& pkgID, QList<FileStat_t>& files) override;
    int CreateUploadTask(const QString& tgPath, const QString& pkgID, int start,
                         RealTimeTask& task) override;

private:
    NorixCore* const m_pCore;
};
