// The core's task, package, server-query and place operations: forwards to the task service.
// Numbers the local API sends for a direction or a queue move become their types here.
#include "core/NorixCore.h"

#include "core/TaskService.h"

namespace {

// Passes each request on to the task service and returns its result code unchanged, without
// locking, checking the session or keeping state. The direction is mostly fixed by the method
// called; the server queries take it as a number instead, where 0 is upload and any other value, 2
// or -1 included, becomes download. Results reach the caller through the references and pointers
// it supplied, which go to the service as they are. Several methods share one service call and
// differ only in the constants they pass, so those constants carry the whole difference.
NRXDirection DirectionOf(int op) {
    return op == 0 ? NRX_UPLOAD : NRX_DOWNLOAD;
}

}  // namespace

int NorixCore::ResetDownloadPKGOnServer(const QString& pkgID) {
    return m_Tasks->ResetDownloadPKGOnServer(pkgID);
}

// The pointer is handed on unchecked, as is the one for a single file in GetFileOnServer.
int NorixCore::GetPackageOnServer(int op, const QString& pkgID, PackageStat_t* package) {
    return m_Tasks->GetPackageOnServer(DirectionOf(op), pkgID, package);
}

// GetUploadPackageFiles walks a package through this method with op 0, starting at page 1, so the
// page number and the total have to pass through unaltered.
int NorixCore::GetPackageFilesOnServer(int op, const QString& pkgID, int pageNum, int pageSize,
                                       int* total, QList<FileStat_t>& files) {
    return m_Tasks->GetPackageFilesOnServer(DirectionOf(op), pkgID, pageNum, pageSize, total,
                                            files);
}

int NorixCore::GetFilesOnServer(int op, const QStringList& fileIDs, QList<FileStat_t>& files) {
    return m_Tasks->GetFilesOnServer(DirectionOf(op), fileIDs, files);
}

int NorixCore::GetFileOnServer(int op, const QString& fileID, FileStat_t* file) {
    return m_Tasks->GetFileOnServer(DirectionOf(op), fileID, file);
}

// Three methods end in CreateChosenPackage and differ in its first two arguments: this one passes
// V3 and true, CreatePackage passes First and true, and CreatePackageTreatSmallFileGeneral passes
// First and false. The receiver list is taken by value, so whatever happens to it further on
// leaves the caller's list alone.
int NorixCore::CreatePackageV3(const QString& projectID, const QString& title, const QString& notes,
                               QStringList receiverIDs, const QStringList& fileNames,
                               const QStringList& folderNames, int walkFolders, QString& pkgID) {
    return m_Tasks->CreateChosenPackage(KitPackageCall::V3, true, projectID, title, notes,
                                        receiverIDs, fileNames, folderNames, walkFolders, pkgID);
}

// Files and folders come as lists of raw pointers, and nothing here deletes them.
// CreatePackagePortal makes the same call with First in place of V3; neither passes the flag that
// CreateChosenPackage takes.
int NorixCore::CreatePackagePortalV3(const QString& projectID, const QString& title,
                                     const QString& notes, QStringList receiverIDs,
                                     const QList<PortalFile*>& files,
                                     const QList<PortalFile*>& folders, int walkFolders,
                                     QString& pkgID) {
    return m_Tasks->CreateGatePackage(KitPackageCall::V3, projectID, title, notes, receiverIDs,
                                      files, folders, walkFolders, pkgID);
}

int NorixCore::CreatePackage(const QString& projectID, const QString& title, const QString& notes,
                             QStringList receiverIDs, const QStringList& fileNames,
                             const QStringList& folderNames, int walkFolders, QString& pkgID) {
    return m_Tasks->CreateChosenPackage(KitPackageCall::First, true, projectID, title, notes,
                                        receiverIDs, fileNames, folderNames, walkFolders, pkgID);
}

int NorixCore::CreatePackageTreatSmallFileGeneral(const QString& projectID, const QString& title,
                                                  const QString& notes, QStringList receiverIDs,
                                                  const QStringList& fileNames,
                                                  const QStringList& folderNames, int walkFolders,
                                                  QString& pkgID) {
    // The false is the one difference from CreatePackage, so a change to the other arguments
    // belongs in both.
    return m_Tasks->CreateChosenPackage(KitPackageCall::First, false, projectID, title, notes,
                                        receiverIDs, fileNames, folderNames, walkFolders, pkgID);
}

int NorixCore::CreatePackagePortal(const QString& projectID, const QString& title,
                                   const QString& notes, QStringList receiverIDs,
                                   const QList<PortalFile*>& files,
                                   const QList<PortalFile*>& folders, int walkFolders,
                                   QString& pkgID) {
    return m_Tasks->CreateGatePackage(KitPackageCall::First, projectID, title, notes, receiverIDs,
                                      files, folders, walkFolders, pkgID);
}

// The overloads are told apart by their leading arguments: two strings, one string or a list. Here
// path and package ID are both strings, so the compiler would not notice them swapped.
int NorixCore::CreateUploadTask(const QString& tgPath, const QString& pkgID, int start,
                                RealTimeTask& task) {
    return m_Tasks->CreateGateUploadTask(tgPath, pkgID, start, task);
}

int NorixCore::CreateUploadTask(const QString& pkgID, int start, RealTimeTask& task) {
    return m_Tasks->CreatePackageUploadTask(pkgID, start, task);
}

// File IDs take the same service call in both directions, with only the constant changed; whole
// packages have a separate call for each.
int NorixCore::CreateUploadTask(const QStringList& fileIDs, int start, RealTimeTask& task) {
    return m_Tasks->CreateFileTask(NRX_UPLOAD, fileIDs, start, task);
}

// The start value is accepted but goes no further, so 0 and 1 lead to the same call. AutoDownload
// uses this overload for new packages and acts on its result code, retrying on CORE_NETWORK_OUT,
// so the code must come back unchanged.
int NorixCore::CreateDownloadTask(const QString& pkgID, int /*start*/, RealTimeTask& task) {
    return m_Tasks->CreatePackageDownloadTask(pkgID, task);
}

// Unlike the package overload above, this one does pass start on.
int NorixCore::CreateDownloadTask(const QStringList& fileIDs, int start, RealTimeTask& task) {
    return m_Tasks->CreateFileTask(NRX_DOWNLOAD, fileIDs, start, task);
}

int NorixCore::GetUnfinishedUploadTaskList(int pageNum, int pageSize, int* total,
                                           QList<RealTimeTask>& tasks) {
    return m_Tasks->GetUnfinishedTaskList(NRX_UPLOAD, pageNum, pageSize, total, tasks);
}

int NorixCore::GetUnfinishedDownloadTaskList(int pageNum, int pageSize, int* total,
                                             QList<RealTimeTask>& tasks) {
    return m_Tasks->GetUnfinishedTaskList(NRX_DOWNLOAD, pageNum, pageSize, total, tasks);
}

// Finished tasks are asked for without a direction, so uploads and downloads are not separated by
// this call.
int NorixCore::GetFinishedTaskList(int pageNum, int pageSize, int* total,
                                   QList<RealTimeTask>& tasks) {
    return m_Tasks->GetFinishedTaskList(pageNum, pageSize, total, tasks);
}

int NorixCore::GetUploadTask(const QString& taskID, RealTimeTask& task) {
    return m_Tasks->GetTask(NRX_UPLOAD, taskID, task);
}

int NorixCore::GetDownloadTask(const QString& taskID, RealTimeTask& task) {
    return m_Tasks->GetTask(NRX_DOWNLOAD, taskID, task);
}

int NorixCore::GetUploadFileList(const QString& taskID, QList<RealTimeFile>& files) {
    return m_Tasks->GetFileList(NRX_UPLOAD, taskID, files);
}

int NorixCore::GetDownloadFileList(const QString& taskID, QList<RealTimeFile>& files) {
    return m_Tasks->GetFileList(NRX_DOWNLOAD, taskID, files);
}

int NorixCore::SearchUnfinishedUploadTasks(const QString& pkgID, QList<RealTimeTask>& tasks) {
    return m_Tasks->SearchUnfinishedTasks(NRX_UPLOAD, pkgID, tasks);
}

int NorixCore::SearchUnfinishedDownloadTasks(const QString& pkgID, QList<RealTimeTask>& tasks) {
    return m_Tasks->SearchUnfinishedTasks(NRX_DOWNLOAD, pkgID, tasks);
}

int NorixCore::GetTransferringTaskList(QList<RealTimeTask>& tasks) {
    return m_Tasks->GetTransferringTaskList(tasks);
}

int NorixCore::GetUploadPackageFiles(const QString& pkgID, QList<FileStat_t>& files) {
    return m_Tasks->GetUploadPackageFiles(pkgID, files);
}

int NorixCore::DeleteUploadFiles(const QString& taskID, const QStringList& fileIDs) {
    return m_Tasks->DeleteFiles(NRX_UPLOAD, taskID, fileIDs);
}

int NorixCore::DeleteDownloadFiles(const QString& taskID, const QStringList& fileIDs) {
    return m_Tasks->DeleteFiles(NRX_DOWNLOAD, taskID, fileIDs);
}

// Deleting tasks has its own service method for each direction, whereas deleting files shares one
// that is given the direction.
int NorixCore::DeleteUploadTasks(const QStringList& taskIDs) {
    return m_Tasks->DeleteUploadTasks(taskIDs);
}

int NorixCore::DeleteDownloadTasks(const QStringList& taskIDs) {
    return m_Tasks->DeleteDownloadTasks(taskIDs);
}

// The number becomes a typed move before it reaches the service. Nothing here rejects an unknown
// number; that is left to QueueMoveFromCode and the service.
int NorixCore::MoveUploadTask(const QString& taskID, int operation) {
    return m_Tasks->MoveTask(NRX_UPLOAD, taskID, QueueMoveFromCode(operation));
}

int NorixCore::MoveDownloadTask(const QString& taskID, int operation) {
    return m_Tasks->MoveTask(NRX_DOWNLOAD, taskID, QueueMoveFromCode(operation));
}

// The service takes the task ID before the index, the same order as this method.
int NorixCore::SetUploadTaskIndex(const QString& taskID, int index) {
    return m_Tasks->SetTaskIndex(NRX_UPLOAD, taskID, index);
}

int NorixCore::SetDownloadTaskIndex(const QString& taskID, int index) {
    return m_Tasks->SetTaskIndex(NRX_DOWNLOAD, taskID, index);
}

// Starting goes to a separate service method for each direction, while stopping shares StopTask,
// so a change to how tasks start has two places to reach.
int NorixCore::StartUploadTask(const QString& taskID) {
    return m_Tasks->StartUploadTask(taskID);
}

int NorixCore::StartDownloadTask(const QString& taskID) {
    return m_Tasks->StartDownloadTask(taskID);
}

int NorixCore::StopUploadTask(const QString& taskID) {
    return m_Tasks->StopTask(NRX_UPLOAD, taskID);
}

int NorixCore::StopDownloadTask(const QString& taskID) {
    return m_Tasks->StopTask(NRX_DOWNLOAD, taskID);
}

int NorixCore::OpenDownloadDir() {
    return m_Tasks->OpenDownloadDir();
}

// The caller gives a file ID, not a path, so finding the place on disk is up to the service.
int NorixCore::OpenUploadFileLocation(const QString& fileID) {
    return m_Tasks->OpenUploadFileLocation(fileID);
}

int NorixCore::OpenDownloadFileLocation(const QString& fileID) {
    return m_Tasks->OpenDownloadFileLocation(fileID);
}

int NorixCore::OpenLogFileLocation() {
    return m_Tasks->OpenLogFileLocation();
}
