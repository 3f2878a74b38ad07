/*
 * Passes upload calls on to the core behind m_pCore and hands its return codes back unchanged,
 * with 0 meaning success for the file listing. Only that listing adds logic, joining the core's
 * pages into one list.
 */
#include "gates/CoreGateUploadCalls.h"

#include "core/NorixCore.h"

namespace {
constexpr int kPageSize = 200;
}

int CoreGateUploadCalls::CreatePackagePortalV3(const QString& projectID, const QString& title,
                                               const QString& notes, const QStringList& receiverIDs,
                                               const QList<PortalFile*>& files,
                                               const QList<PortalFile*>& folders, QString& pkgID) {
    return m_pCore->CreatePackagePortalV3(projectID, title, notes, receiverIDs, files, folders, 0,
                                          pkgID);
}

int CoreGateUploadCalls::GetUploadPackageFiles(const QString& pkgID, QList<FileStat_t>& files) {
    // Ends on an empty page too, so a server whose pages and count disagree cannot keep it going.
    for (int pageNum = 1;; ++pageNum) {
        int total = 0;
        const int before = files.size();
        if (const int code =
                m_pCore->GetPackageFilesOnServer(0, pkgID, pageNum, kPageSize, &total, files)) {
            return code;
        }
        // The list must start empty, since its whole size is compared with total. With total 450,
        // it grows to 200, 400 and 450, ending after page 3. An error on page 3 would leave the
        // first 400 entries in it.
        if (files.size() == before || files.size() >= total) {
            return 0;
        }
    }
}

int CoreGateUploadCalls::CreateUploadTask(const QString& tgPath, const QString& pkgID, int start,
                                          RealTimeTask& task) {
    return m_pCore->CreateUploadTask(tgPath, pkgID, start, task);
}
