// Queued tasks and files of the dispatchers, their value snapshots for readers on other
// threads, the file and task states, and the task event codes of event_task.
#pragma once

#include <QList>
#include <QString>

#include <cstdint>
#include <shared_mutex>

#include "CDataStruct.h"
#include "file_identity.h"

// The value of DispatchFile::fileState; a task's state uses the same values.
enum DispatchFileState {
    Waiting = 0,       // queued, waits for a concurrency slot
    Transferring = 1,  // the kit reported the start
    Finished = 2,      // transferred and verified
    Stopped = 3,       // by request or by an error (kept in the task's transferFlag)
    Transferred = 4,   // all data moved, verification pending
    Submitted = 5,     // handed to the kit, start not yet reported
};
using DispatchTaskState = DispatchFileState;

// The event argument of event_task; a download event is the upload event plus 256.
enum TaskEventCode {
    UploadTaskCreated = 1,
    UploadTasksDeleted = 2,
    UploadFilesDeleted = 3,
    UploadTaskMoved = 4,
    UploadTaskWaiting = 5,
    UploadTaskTransferring = 6,
    UploadTaskStopped = 7,
    UploadTaskTransferred = 8,
    UploadTaskFinished = 9,
    DownloadNotDownloadable = 256,
    DownloadTaskCreated = 257,
    DownloadTasksDeleted = 258,
    DownloadFilesDeleted = 259,
    DownloadTaskMoved = 260,
    DownloadTaskWaiting = 261,
    DownloadTaskTransferring = 262,
    DownloadTaskStopped = 263,
    DownloadTaskTransferred = 264,
    DownloadTaskFinished = 265,
};
constexpr int kDownloadEventOffset = 256;

// One file of a queued task. The first sixteen fields mirror the dispatch_file columns.
struct DispatchFile {
    QString fileID;
    int fileComposition = 0;  // 4: a merged small-file entry
    QString fileName;
    int fileType = 0;
    uint64_t fileSize = 0;
    QString filePath;
    QString filePath_Abs;
    QString pkgID;
    QString title;
    QString projectID;
    QString projectName;
    int fileState = Waiting;
    int64_t file_startTime = 0;
    int64_t file_finishTime = 0;
    uint64_t file_totalPauseTime = 0;
    QString task_id;
    TransferDetail_t transferDetail{};  // last progress read from the kit
    int changed = 0;  // 1: read the progress from the kit again at the next snapshot
    // State updates so far: a progress record read before the last one is not kept.
    quint32 stateUpdates = 0;
    int enabled = 0;  // 1: the server offers the file for download
    // An upload's source file as its task was made (unknown for merged entries and
    // downloads, and in rows of older stores until the file's next transfer starts).
    varn::FileIdentity source;
    std::shared_mutex lock;  // guards fileState, changed and stateUpdates
};

// A queued task; owns its files. The first fifteen fields mirror the dispatch_task columns.
struct DispatchTask {
    DispatchTask() = default;
    DispatchTask(const DispatchTask&) = delete;
    DispatchTask& operator=(const DispatchTask&) = delete;

    QString task_id;
    QString task_name;
    int task_type = 0;  // 0 upload, 1 download
    uint64_t task_size = 0;
    int64_t task_buildTime = 0;
    int64_t task_startTime = 0;
    int64_t task_finishTime = 0;  // 0 while unfinished
    uint64_t task_totalPauseTime = 0;
    QString pkgID;
    QString title;
    QString projectID;
    QString projectName;
    int fileNum = 0;
    int fileNumFile = 0;
    QString tgPath;  // the gate folder of a task made by a gate
    // 0 normal; 1 a download the server offers nothing of yet; else the last stop error.
    int transferFlag = 0;
    QList<DispatchFile*> files;
    std::shared_mutex lock;  // guards the membership of files
};

// A value snapshot of a task with its aggregated progress; names are the local API's keys.
struct RealTimeTask {
    QString taskId;
    QString taskName;
    int taskType = 0;
    uint64_t taskSize = 0;
    int64_t taskBuildTime = 0;
    int64_t taskFinishTime = 0;
    QString packageId;
    QString title;
    QString projectId;
    QString projectName;
    int fileNum = 0;
    int fileNumFile = 0;
    QString tgPath;
    int taskState = 0;
    int transferFlag = 0;
    int64_t startTime = 0;
    int64_t finishTime = 0;
    int64_t lastTime = 0;
    uint64_t totalPauseTime = 0;
    uint64_t durationTime = 0;
    uint64_t remainTime = 0;
    uint64_t finishSize = 0;
    uint64_t bitrate = 0;
    float percent = 0;
};

// A value snapshot of a file; names are the local API's keys.
struct RealTimeFile {
    QString fileId;
    int fileComposition = 0;
    QString fileName;
    int fileType = 0;
    uint64_t fileSize = 0;
    QString filePath;
    QString filePathAbs;
    QString packageId;
    QString title;
    QString projectId;
    QString projectName;
    int fileState = 0;
    QString task_id;
    int64_t startTime = 0;
    int64_t finishTime = 0;
    int64_t lastTime = 0;
    uint64_t totalPauseTime = 0;
    uint64_t durationTime = 0;
    uint64_t remainTime = 0;
    uint64_t finishSize = 0;
    uint64_t bitrate = 0;
    float percent = 0;
};

// The task's state from its files' states; stamps task_finishTime with the current time
// when the task turns out finished without one.
int cal_taskstate(DispatchTask* task);
// fileState under the file's read lock.
int cal_filestate(DispatchFile* file);
// Writes fileState under the file's write lock and marks the progress for a re-read.
void update_filestate(DispatchFile* file, int state);
// Frees the task and its files; nothing for null.
void destroy_task(DispatchTask* task);
void destroy_file(DispatchFile* file);
