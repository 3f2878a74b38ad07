// The task service's construction, its server queries (a snapshot of the session from the
// host, one exchange with no lock held, 1000 plus any failure) and what the session's task
// store and queues tell about tasks.
#include "core/TaskService.h"

#include "core/CoreResult.h"
#include "core/FileManager.h"
#include "core/RestClient.h"

#include "dispatch/NorixDao.h"
#include "dispatch/NorixDispatch.h"

#include <string>
#include <vector>

namespace {

constexpr int kRestFailureBase = 1000;

int RestResult(int result) {
    return result == 0 ? 0 : kRestFailureBase + result;
}

}  // namespace

TaskService::TaskService(TaskHost& host, std::unique_ptr<FileManager> fileManager)
    : m_Host(host), m_FileManager(std::move(fileManager)) {}

TaskService::~TaskService() = default;

int TaskService::ResetDownloadPKGOnServer(const QString& pkgID) {
    RestServer server;
    AppSession session = m_Host.MakeAppSession(server);
    return RestResult(ResetDownloadPKG(server, session, pkgID.toStdString()));
}

int TaskService::GetPackageOnServer(NRXDirection direction, const QString& pkgID,
                                    PackageStat_t* package) {
    RestServer server;
    AppSession session = m_Host.MakeAppSession(server);
    return RestResult(GetPackageInfo(server, session, direction, pkgID.toStdString(), package));
}

int TaskService::GetPackageFilesOnServer(NRXDirection direction, const QString& pkgID, int pageNum,
                                         int pageSize, int* total, QList<FileStat_t>& files) {
    RestServer server;
    AppSession session = m_Host.MakeAppSession(server);
    return RestResult(GetPackageFileInfos(server, session, direction, pkgID.toStdString(), pageNum,
                                          pageSize, total, files));
}

int TaskService::GetFilesOnServer(NRXDirection direction, const QStringList& fileIDs,
                                  QList<FileStat_t>& files) {
    RestServer server;
    AppSession session = m_Host.MakeAppSession(server);
    std::vector<std::string> ids;
    ids.reserve(fileIDs.size());
    for (const QString& id : fileIDs) ids.push_back(id.toStdString());
    return RestResult(GetFileInfos(server, session, direction, ids, files));
}

int TaskService::GetFileOnServer(NRXDirection direction, const QString& fileID, FileStat_t* file) {
    RestServer server;
    AppSession session = m_Host.MakeAppSession(server);
    return RestResult(GetFileInfo(server, session, direction, fileID.toStdString(), file));
}

bool TaskService::StoreCanRecordTask() {
    SessionUse use = m_Host.UseSession();
    return use.parts.dao && use.parts.dao->CanRecordTask();
}

// CORE_FILES_QUEUED when a file is in a queued task of the direction; 7 when the session
// lost its parts.
int TaskService::FilesQueued(NRXDirection direction, const QStringList& fileIDs) {
    SessionUse use = m_Host.UseSession();
    NorixDispatch* dispatch = use.parts.Dispatch(direction);
    if (!dispatch) return CORE_PART_MISSING;
    return dispatch->FileIsInTaskQueue(fileIDs) ? CORE_FILES_QUEUED : CORE_OK;
}
