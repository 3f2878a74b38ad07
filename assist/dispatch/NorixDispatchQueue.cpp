// Editing one dispatcher's queue: adding, removing, starting, stopping and moving tasks,
// and the questions the core asks about it.
#include "dispatch/NorixDispatch.h"

#include <QDebug>

#include "dispatch/KitIdArray.h"
#include "dispatch/NorixDao.h"

// The pointer stays valid only while the caller keeps m_mutex_queue: once it is released, another
// thread may take the task off and free it.
DispatchTask* NorixDispatch::FindTask(const QString& taskId) {
    const int index = TaskIndex(taskId);
    return index < 0 ? nullptr : m_TaskQueue[index];
}

// A linear search that returns the first match, or -1 when the id is not queued. The index goes
// stale as soon as the queue lock is released.
int NorixDispatch::TaskIndex(const QString& taskId) {
    for (int i = 0; i < m_TaskQueue.size(); ++i) {
        if (m_TaskQueue[i]->task_id == taskId) return i;
    }
    return -1;
}

// The first entry with this id decides, and a file that is not queued counts as not in flight.
// Takes each task's lock itself, so the caller must hold the queue lock but no task's lock.
bool NorixDispatch::FileInFlight(const QString& fileId) {
    for (DispatchTask* task : m_TaskQueue) {
        std::shared_lock<std::shared_mutex> taskLock(task->lock);
        for (DispatchFile* file : task->files) {
            if (file->fileID != fileId) continue;
            const int state = cal_filestate(file);
            return state == Submitted || state == Transferring;
        }
    }
    return false;
}

// One pending stop does not end the loop: the remaining files are still asked to stop, and the
// pending code is kept even if later stops succeed. Any other code from the kit is not passed on.
int NorixDispatch::StopKitFiles(const QStringList& fileIds) {
    int result = 0;
    for (const QString& fileId : fileIds) {
        const QByteArray id = fileId.toUtf8();
        const int stopped = m_DispatchType == NRX_UPLOAD
                                ? NRXC_StopSendFile(m_KitHandle, id.constData())
                                : NRXC_StopReceiveFile(m_KitHandle, id.constData());
        if (stopped == NRX_E_STOP_PENDING) result = NRX_E_STOP_PENDING;
    }
    return result;
}

// Files in flight are marked for a stop in the kit, which the caller asks for once the
// queue lock is released (they keep their state until the kit reports the stop); waiting
// ones become Stopped at once.
void NorixDispatch::StopTaskFiles(DispatchTask* task, QStringList& inFlight) {
    {
        std::shared_lock<std::shared_mutex> taskLock(task->lock);
        for (DispatchFile* file : task->files) {
            const int state = cal_filestate(file);
            if (state == Transferring || state == Submitted) {
                // Recorded before the kit is asked, so that a report arriving right after the
                // queue lock is released already finds the file marked as stopped by the user.
                m_StopRequested.insert(file->fileID);
                inFlight << file->fileID;
            } else if (state == Waiting) {
                update_filestate(file, Stopped);
            }
        }
    }
    // StartOutNetworkDispatchTask restarts only tasks with a non-zero flag, so clearing it keeps a
    // task stopped here from starting again when the network is back.
    task->transferFlag = 0;
}

// Stopped files become Waiting; true when the task is waiting afterwards.
bool NorixDispatch::StartStoppedFiles(DispatchTask* task) {
    {
        std::shared_lock<std::shared_mutex> taskLock(task->lock);
        for (DispatchFile* file : task->files) {
            if (cal_filestate(file) == Stopped) {
                // A leftover stop request would make a later report of the restarted transfer
                // count as the user's stop.
                m_StopRequested.remove(file->fileID);
                update_filestate(file, Waiting);
            }
        }
    }
    task->transferFlag = 0;
    return cal_taskstate(task) == Waiting;
}

// Takes the files off a task (all, or those listed) and frees them; the ids of those in
// flight go to inFlight, for the caller to stop in the kit.
void NorixDispatch::TakeFilesOff(DispatchTask* task, const QStringList* onlyThese,
                                 QStringList& inFlight) {
    // Exclusive, because the file list itself changes here; the other helpers only walk it and
    // share the lock.
    std::unique_lock<std::shared_mutex> taskLock(task->lock);
    // Runs backwards so that removing entry i does not shift the entries still to be visited.
    for (int i = task->files.size() - 1; i >= 0; --i) {
        DispatchFile* file = task->files[i];
        if (onlyThese && !onlyThese->contains(file->fileID)) continue;
        const int state = cal_filestate(file);
        // The id is saved before the file is freed, as the caller needs it for the kit after the
        // queue lock is released. The file's slot is not given back here; it is held until the kit
        // reports the stop.
        if (state == Transferring || state == Submitted) inFlight << file->fileID;
        m_StopRequested.remove(file->fileID);
        task->files.removeAt(i);
        destroy_file(file);
    }
}

// The queue owns the task from here on and frees it on removal. The id is not checked against the
// queue, and lookups by id would find only the first of two equal ones.
int NorixDispatch::AppendDispatchTask(DispatchTask* task) {
    {
        std::unique_lock<std::mutex> locker(m_mutex_queue);
        m_TaskQueue.append(task);
    }
    CancelCurrentTaskPolling();
    // Must stay outside the block above: the wake-up flag belongs to m_mutex_running, which comes
    // before m_mutex_queue in the lock order.
    WakeUp();
    return 0;
}

int NorixDispatch::InsertDispatchTask2Begin(DispatchTask* task) {
    {
        std::unique_lock<std::mutex> locker(m_mutex_queue);
        m_TaskQueue.prepend(task);
    }
    CancelCurrentTaskPolling();
    WakeUp();
    return 0;
}

// Ids that are not queued are skipped, and no task event is emitted. The result is 0 even when a
// stop in the kit is still pending.
int NorixDispatch::RemoveDispatchTask(const QStringList& taskIds) {
    QStringList inFlight;
    {
        std::unique_lock<std::mutex> locker(m_mutex_queue);
        // Taking m_mutex_polling inside the queue lock is the permitted order of the two.
        for (const QString& id : taskIds) CancelTaskPolling(id);
        for (int i = m_TaskQueue.size() - 1; i >= 0; --i) {
            DispatchTask* task = m_TaskQueue[i];
            if (!taskIds.contains(task->task_id)) continue;
            m_TaskQueue.removeAt(i);
            // Has to return before destroy_task, since it holds the lock that lives in the task
            // itself.
            TakeFilesOff(task, nullptr, inFlight);
            destroy_task(task);
        }
    }
    StopKitFiles(inFlight);
    return 0;
}

// Answers 0 for an unknown task too, so the caller cannot tell it from a removal that found its
// files.
int NorixDispatch::RemoveDispatchFile(const QString& taskId, const QStringList& fileIds) {
    QStringList inFlight;
    DispatchTask* closed = nullptr;
    {
        std::unique_lock<std::mutex> locker(m_mutex_queue);
        const int index = TaskIndex(taskId);
        if (index < 0) return 0;
        DispatchTask* task = m_TaskQueue[index];
        TakeFilesOff(task, &fileIds, inFlight);
        // Only finished files are left: the task closes without an event.
        if (cal_taskstate(task) == Finished) closed = m_TaskQueue.takeAt(index);
    }
    if (closed) StoreClosedTask(closed);
    StopKitFiles(inFlight);
    return 0;
}

// Answers -1 only when the task is not queued. A task in a state other than Stopped is left as it
// is, without an event, and still gives 0.
int NorixDispatch::StartDispatchTask(const QString& taskId) {
    {
        std::unique_lock<std::mutex> locker(m_mutex_queue);
        DispatchTask* task = FindTask(taskId);
        if (!task) return -1;
        if (cal_taskstate(task) == Stopped && StartStoppedFiles(task))
            EmitTask(task->task_id, 0, UploadTaskWaiting, 0);
    }
    WakeUp();
    return 0;
}

// Each restarted task gets its own event, in queue order, while the loop is woken once, after the
// queue lock is released.
int NorixDispatch::StartAllDispatchTask() {
    {
        std::unique_lock<std::mutex> locker(m_mutex_queue);
        for (DispatchTask* task : m_TaskQueue) {
            if (cal_taskstate(task) == Stopped && StartStoppedFiles(task))
                EmitTask(task->task_id, 0, UploadTaskWaiting, 0);
        }
    }
    WakeUp();
    return 0;
}

int NorixDispatch::StartOutNetworkDispatchTask() {
    {
        std::unique_lock<std::mutex> locker(m_mutex_queue);
        for (DispatchTask* task : m_TaskQueue) {
            // The flag selects the tasks here, not their state, so a task the user stopped (flag
            // 0) is passed over. StartStoppedFiles clears the flag, so a second call does not pick
            // the same task again.
            if (task->transferFlag != 0 && StartStoppedFiles(task))
                EmitTask(task->task_id, 0, UploadTaskWaiting, 0);
        }
    }
    WakeUp();
    return 0;
}

int NorixDispatch::StopDispatchTask(const QString& taskId) {
    QStringList inFlight;
    {
        std::unique_lock<std::mutex> locker(m_mutex_queue);
        // Cancelled before the lookup, so a poll for this id ends even if the task is no longer
        // queued.
        CancelTaskPolling(taskId);
        DispatchTask* task = FindTask(taskId);
        if (!task) {
            qDebug() << "StopDispatchTask" << -1;
            return -1;
        }
        StopTaskFiles(task, inFlight);
        // Files in flight keep their state until the kit reports the stop, so the event leaves
        // from here only if the task already counts as stopped. Stopping a task that was stopped
        // before emits it again.
        if (cal_taskstate(task) == Stopped) EmitTask(task->task_id, 0, UploadTaskStopped, 0);
        qDebug() << "StopDispatchTask" << 0;
    }
    return StopKitFiles(inFlight);
}

// Also clears the flag of tasks waiting for the network, so they no longer restart by themselves.
// A stop still pending in the kit is not told to the caller, unlike in StopDispatchTask.
int NorixDispatch::StopAllDispatchTask() {
    QStringList inFlight;
    {
        std::unique_lock<std::mutex> locker(m_mutex_queue);
        for (DispatchTask* task : m_TaskQueue) {
            StopTaskFiles(task, inFlight);
            if (cal_taskstate(task) == Stopped) EmitTask(task->task_id, 0, UploadTaskStopped, 0);
        }
    }
    StopKitFiles(inFlight);
    return 0;
}

int NorixDispatch::MoveDispatchTask2Up(const QString& taskId) {
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    const int index = TaskIndex(taskId);
    // Covers both a task that is not queued (-1) and one already first (0). From index 2 the task
    // swaps with its neighbour at 1, and the event carries 1, its new place.
    if (index <= 0) return -1;
    m_TaskQueue.swapItemsAt(index, index - 1);
    EmitTask(taskId, index - 1, UploadTaskMoved, 0);
    return 0;
}

int NorixDispatch::MoveDispatchTask2Down(const QString& taskId) {
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    const int index = TaskIndex(taskId);
    // An empty queue is caught by the first test, as the lookup gives -1 there.
    if (index < 0 || index == m_TaskQueue.size() - 1) return -1;
    m_TaskQueue.swapItemsAt(index, index + 1);
    EmitTask(taskId, index + 1, UploadTaskMoved, 0);
    return 0;
}

int NorixDispatch::MoveDispatchTask2Begin(const QString& taskId) {
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    const int index = TaskIndex(taskId);
    if (index < 0) return -1;
    m_TaskQueue.move(index, 0);
    EmitTask(taskId, 0, UploadTaskMoved, 0);
    return 0;
}

int NorixDispatch::MoveDispatchTask2End(const QString& taskId) {
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    const int index = TaskIndex(taskId);
    if (index < 0) return -1;
    const int to = m_TaskQueue.size() - 1;
    // The tasks behind it close up: with A B C D, moving B gives A C D B and the event carries 3.
    // A task already last stays put, but its event is still emitted.
    m_TaskQueue.move(index, to);
    EmitTask(taskId, to, UploadTaskMoved, 0);
    return 0;
}

int NorixDispatch::SetDispatchTaskIndex(int index, const QString& taskId) {
    // TaskQueueSize locks m_mutex_queue itself, so it has to be called before the lock below is
    // taken: std::mutex is not recursive.
    if (index < 0 || index >= TaskQueueSize()) return -1;
    if (index >= 1) {
        std::unique_lock<std::mutex> locker(m_mutex_queue);
        const int from = TaskIndex(taskId);
        // The size is tested again because the queue may have shrunk between the first check and
        // this lock.
        if (from < 0 || index >= m_TaskQueue.size()) return -1;
        m_TaskQueue.move(from, index);
        EmitTask(taskId, index, UploadTaskMoved, 0);
        return 0;
    }
    // Index 0 starts the task where it stands. No running task is stopped for it: a task
    // stopped that way would stay stopped, as if its user had stopped it.
    StartDispatchTask(taskId);
    return 0;
}

// Unlike the other moves, this one emits no event and reports nothing; modes other than 1 and 3
// leave the queue unchanged.
void NorixDispatch::MoveDispatchTask(int mode, const QString& taskId) {
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    const int index = TaskIndex(taskId);
    if (index < 0) return;
    if (mode == 3) {
        m_TaskQueue.move(index, m_TaskQueue.size() - 1);
    } else if (mode == 1) {
        // Read while the queue lock is held, so the count must come without m_mutex_running, which
        // precedes that lock in the order.
        const int inFlight = getConcurrentTaskNum();
        // Moves the task to the last of the first inFlight places, and only from behind them. With
        // 2 files in flight and A B C D queued, D goes from index 3 to 1, giving A D B C; B would
        // stay. With none or more than 3 in flight nothing moves.
        if (inFlight >= 1 && inFlight <= 3 && index >= inFlight)
            m_TaskQueue.move(index, inFlight - 1);
    }
}

// One listed file in the queue is enough for true, whatever its state; an empty list gives false.
bool NorixDispatch::FileIsInTaskQueue(const QStringList& fileIds) {
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    for (DispatchTask* task : m_TaskQueue) {
        std::shared_lock<std::shared_mutex> taskLock(task->lock);
        for (DispatchFile* file : task->files) {
            if (fileIds.contains(file->fileID)) return true;
        }
    }
    return false;
}

// The path belongs to the task, so all files of one task give the same answer; an empty string
// means the file is not queued.
QString NorixDispatch::GetFileTgPath(const QString& fileId) {
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    for (DispatchTask* task : m_TaskQueue) {
        std::shared_lock<std::shared_mutex> taskLock(task->lock);
        for (DispatchFile* file : task->files) {
            if (file->fileID == fileId) return task->tgPath;
        }
    }
    return QString();
}

// Returned by value, so the caller can use it after the locks are gone and the file may have been
// freed.
varn::FileIdentity NorixDispatch::GetFileSource(const QString& fileId) {
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    for (DispatchTask* task : m_TaskQueue) {
        std::shared_lock<std::shared_mutex> taskLock(task->lock);
        for (DispatchFile* file : task->files) {
            if (file->fileID == fileId) return file->source;
        }
    }
    return varn::FileIdentity();
}

void NorixDispatch::AdoptFileSource(const QString& fileId, const varn::FileIdentity& source) {
    QString taskId;
    {
        std::unique_lock<std::mutex> locker(m_mutex_queue);
        for (DispatchTask* task : m_TaskQueue) {
            std::shared_lock<std::shared_mutex> taskLock(task->lock);
            for (DispatchFile* file : task->files) {
                // An identity already recorded is never replaced, so calling this again for the
                // same file changes nothing.
                if (file->fileID != fileId || file->source.known) continue;
                file->source = source;
                taskId = task->task_id;
            }
        }
    }
    // Written once the queue lock is released, so the database does not hold up the queue. An
    // empty taskId means no file took the identity, and nothing is written.
    if (!taskId.isEmpty() && m_Dao) m_Dao->UpdateDispatchFileSource(taskId, fileId, source);
}

// Not to be called with the queue lock held. The number may be out of date on return, so code that
// indexes by it must check again under the lock.
int NorixDispatch::TaskQueueSize() {
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    return m_TaskQueue.size();
}
