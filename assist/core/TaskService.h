// The signed-in user's tasks: packages built and made on the server, tasks created from a
// package or from server files, the task views and queue commands of the web page, and the
// places shown in the file manager. It has no state of its own but the file manager; it
// reaches the session through its host and holds the session lock only inside one operation
// (never across a server query). Result codes are the core's (CoreResult.h).
//
// Split by concern: TaskService.cpp (server queries, shared helpers), TaskCreation.cpp,
// TaskPackages.cpp, TaskControl.cpp, TaskLocations.cpp.
#pragma once

#include "core/TaskHost.h"

#include "dispatch/DispatchRecords.h"
#include "dispatch/QueueMove.h"

#include "NorixKit.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class FileManager;
class NorixDispatch;
struct PortalFile;

class TaskService {
public:
    TaskService(TaskHost& host, std::unique_ptr<FileManager> fileManager);
    ~TaskService();
    TaskService(const TaskService&) = delete;
    TaskService& operator=(const TaskService&) = delete;

    // Server queries over the core's own REST client: 0, or 1000 plus the client's result.
    // Lists are appended to.
    int ResetDownloadPKGOnServer(const QString& pkgID);
    int GetPackageOnServer(NRXDirection direction, const QString& pkgID, PackageStat_t* package);
    int GetPackageFilesOnServer(NRXDirection direction, const QString& pkgID, int pageNum,
                                int pageSize, int* total, QList<FileStat_t>& files);
    int GetFilesOnServer(NRXDirection direction, const QStringList& fileIDs,
                         QList<FileStat_t>& files);
    int GetFileOnServer(NRXDirection direction, const QString& fileID, FileStat_t* file);

    // Package building (TaskPackages.cpp): from the user's choice, merging small files when
    // mergeSmallFiles and the settings ask; or from transfer-gate entries, never merged.
    int CreateChosenPackage(KitPackageCall call, bool mergeSmallFiles, const QString& projectID,
                            const QString& title, const QString& notes,
                            const QStringList& receiverIDs, const QStringList& fileNames,
                            const QStringList& folderNames, int walkFolders, QString& pkgID);
    int CreateGatePackage(KitPackageCall call, const QString& projectID, const QString& title,
                          const QString& notes, const QStringList& receiverIDs,
                          const QList<PortalFile*>& files, const QList<PortalFile*>& folders,
                          int walkFolders, QString& pkgID);
    // Whether the session's task store can record a task; checked before a package is made
    // on the server, which would otherwise be left without a task.
    bool StoreCanRecordTask();

    // Task creation (TaskCreation.cpp). The gate upload (tgPath set) and the package
    // download ask each query up to 31 times, 1 s apart.
    int CreateGateUploadTask(const QString& tgPath, const QString& pkgID, int start,
                             RealTimeTask& task);
    int CreatePackageUploadTask(const QString& pkgID, int start, RealTimeTask& task);
    int CreatePackageDownloadTask(const QString& pkgID, RealTimeTask& task);
    int CreateFileTask(NRXDirection direction, const QStringList& fileIDs, int start,
                       RealTimeTask& task);

    // Task views and commands (TaskControl.cpp).
    int GetUnfinishedTaskList(NRXDirection direction, int pageNum, int pageSize, int* total,
                              QList<RealTimeTask>& tasks);
    int GetFinishedTaskList(int pageNum, int pageSize, int* total, QList<RealTimeTask>& tasks);
    int GetTask(NRXDirection direction, const QString& taskID, RealTimeTask& task);
    int GetFileList(NRXDirection direction, const QString& taskID, QList<RealTimeFile>& files);
    int SearchUnfinishedTasks(NRXDirection direction, const QString& pkgID,
                              QList<RealTimeTask>& tasks);
    int GetTransferringTaskList(QList<RealTimeTask>& tasks);
    int GetUploadPackageFiles(const QString& pkgID, QList<FileStat_t>& files);
    int DeleteFiles(NRXDirection direction, const QString& taskID, const QStringList& fileIDs);
    int DeleteUploadTasks(const QStringList& taskIDs);
    int DeleteDownloadTasks(const QStringList& taskIDs);
    // No move (a number outside 0 to 3) answers CORE_NOT_QUEUED after the session guard.
    int MoveTask(NRXDirection direction, const QString& taskID, std::optional<QueueMove> move);
    int SetTaskIndex(NRXDirection direction, const QString& taskID, int index);
    int StartUploadTask(const QString& taskID);
    int StartDownloadTask(const QString& taskID);
    int StopTask(NRXDirection direction, const QString& taskID);

    // Places shown in the file manager (TaskLocations.cpp).
    int OpenDownloadDir();
    int OpenUploadFileLocation(const QString& fileID);
    int OpenDownloadFileLocation(const QString& fileID);
    int OpenLogFileLocation();

private:
    int FilesQueued(NRXDirection direction, const QStringList& fileIDs);
    bool StartRuleAllows(NRXDirection direction, bool packageForm, int start);
    int GatherPackageFiles(NRXDirection direction, const QString& pkgID, bool retrying,
                           PackageStat_t& package, QList<FileStat_t>& files);
    int CreatePackageTask(NRXDirection direction, const QString& tgPath, const QString& pkgID,
                          bool retrying, int notStored, int start, RealTimeTask& out);
    int QueueNewTask(DispatchTask* made, bool packageForm, int notStored, bool start,
                     RealTimeTask& out);
    int ShowPlaceOrFolder(const QString& path);
    NRXHandle_t* SessionKit();

    TaskHost& m_Host;
    std::unique_ptr<FileManager> m_FileManager;
};
