// The core's package and task calls as a scripted server: records every package with the
// entries handed to it, lists each package's files back as the server would, and answers the
// codes a test sets. Safe from any thread.
#pragma once

#include "gates/GateUploadCalls.h"

#include <functional>
#include <mutex>

namespace gatetest {

struct SentPackage {
    QString pkgID;
    QString projectID;
    QString title;
    QString notes;
    QStringList receiverIDs;
    QList<PortalFile> files;
    QList<PortalFile> folders;
    QStringList sizes;  // "file name:size on disk" when the package was made
    QString tgPath;     // of its upload task; empty while none was made
};

class ScriptedUploadCalls : public GateUploadCalls {
public:
    int CreatePackagePortalV3(const QString& projectID, const QString& title, const QString& notes,
                              const QStringList& receiverIDs, const QList<PortalFile*>& files,
                              const QList<PortalFile*>& folders, QString& pkgID) override;
    int GetUploadPackageFiles(const QString& pkgID, QList<FileStat_t>& files) override;
    int CreateUploadTask(const QString& tgPath, const QString& pkgID, int start,
                         RealTimeTask& task) override;

    // Codes the next calls answer (0: success); each is used once.
    void FailNextPackage(int code);
    void FailNextTask(int code);
    // Runs inside every package call, while the sender waits for the server.
    void DuringPackage(std::function<void()> hook);

    QList<SentPackage> Packages();

private:
    std::mutex mutex_;
    QList<SentPackage> packages_;
    int packageFailure_ = 0;
    int taskFailure_ = 0;
    std::function<void()> duringPackage_;
};

}  // namespace gatetest
