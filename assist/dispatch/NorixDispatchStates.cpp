// File-state updates from the hand-over and the kit's reports, and the closing of tasks
// whose files are all finished.
#include "dispatch/NorixDispatch.h"

#include "base/Clock.h"
#include "base/TraceDebug.h"
#include "dispatch/NorixDao.h"

namespace {

// The task event of a task state, for uploads (downloads add 256); 0 for none.
int EventOfTaskState(int taskState) {
    switch (taskState) {
        case Waiting:
            return UploadTaskWaiting;
        case Transferring:
            return UploadTaskTransferring;
        case Finished:
            return UploadTaskFinished;
        case Stopped:
            return UploadTaskStopped;
        case Transferred:
            return UploadTaskTransferred;
        default:
            return 0;
    }
}

}  // namespace

int NorixDispatch::UpdateFileState(const QString& fileId, int fileState, int stopError,
                                   QString& taskId) {
    // The update and the event happen under the queue lock, so that the events of one task
    // leave in the order of its states (no "transferred" after "finished").
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    if (m_StopRequested.contains(fileId)) {
        // The user's stop wins over a retry and over the code the report carries.
        if (fileState == Waiting || fileState == Stopped) {
            fileState = Stopped;
            stopError = 0;
        }
        if (fileState != Transferring && fileState != Submitted) m_StopRequested.remove(fileId);
    }
    int taskState = -1;
    int index = 0;
    for (; index < m_TaskQueue.size(); ++index) {
        DispatchTask* task = m_TaskQueue[index];
        bool found = false;
        {
            std::shared_lock<std::shared_mutex> taskLock(task->lock);
            for (DispatchFile* file : task->files) {
                if (file->fileID == fileId) {
                    // Finished is final: a hand-over answer or a report that was overtaken
                    // by the verification cannot take it back.
                    if (cal_filestate(file) == Finished) fileState = Finished;
                    update_filestate(file, fileState);
                    found = true;
                    break;
                }
            }
        }
        if (!found) continue;
        taskId = task->task_id;
        taskState = cal_taskstate(task);
        if (fileState == Stopped) task->transferFlag = stopError;
        break;
    }
    TraceDebug(QString("[UpdateFileState] fileID: %1, taskID: %2, fileState: %3, taskState: %4, "
                       "file_stopError: %5")
                   .arg(fileId)
                   .arg(taskId)
                   .arg(fileState)
                   .arg(taskState)
                   .arg(stopError));
    const int event = EventOfTaskState(taskState);
    if (event == 0) return 0;
    if (taskState != Finished) {
        EmitTask(taskId, 0, event, taskState == Stopped ? stopError : 0);
        return 0;
    }
    // Off the queue, the task has no other event to come: its "finished" may leave after
    // the lock, once the task is stored.
    DispatchTask* closed = m_TaskQueue.takeAt(index);
    locker.unlock();
    StoreClosedTask(closed);
    EmitTask(taskId, 0, event, 0);
    return 0;
}

void NorixDispatch::EmitTask(const QString& taskId, int paramint, int uploadEvent, int error) {
    const int event =
        m_DispatchType == NRX_UPLOAD ? uploadEvent : uploadEvent + kDownloadEventOffset;
    emit event_task(taskId, paramint, event, error);
}

void NorixDispatch::StoreClosedTask(DispatchTask* task) {
    // Finished now: the row must never read as unfinished, whatever the kit's records say.
    const int64_t finished =
        task->task_finishTime != 0 ? task->task_finishTime : nrx::currentClock().epochSeconds();
    UpdateTaskTransferDetail(task);
    if (task->task_finishTime == 0) task->task_finishTime = finished;
    if (m_Dao) m_Dao->UpdateDispatchTask(task);
    destroy_task(task);
}
