// The dispatcher's thread, its loop, the concurrency slots, the availability poll of
// downloads and the two settings it follows.
#include "dispatch/NorixDispatch.h"

#include <QDebug>

#include <cstring>
#include <vector>

#include "base/Clock.h"
#include "base/TraceDebug.h"
#include "dispatch/ClockWait.h"
#include "dispatch/DispatchHost.h"
#include "dispatch/HandOverResult.h"
#include "dispatch/KitIdArray.h"
#include "dispatch/NorixDao.h"
#include "dispatch/SafePathComponent.h"

namespace {

// Pauses in milliseconds. The idle pause is used when the network is out or nothing can be handed
// over, the retry pause after a hand-over whose action asks for one. The batch pause is the least
// distance between two availability queries, and the repoll pause delays a task whose last poll
// found nothing.
constexpr qint64 kIdlePauseMs = 1000;
constexpr qint64 kRetryPauseMs = 2000;
constexpr qint64 kPollBatchPauseMs = 2000;
constexpr qint64 kRepollPauseMs = 5000;
constexpr int kPollBatch = 200;

// Both bounds are included. A poll that ended with one of these results says nothing about the
// files, so PollAvailability does not take it as a refusal.
bool IsNetworkFailure(int result) {
    return result >= 1005 && result <= 1007;
}

}  // namespace

NorixDispatch::NorixDispatch(NRXDirection dispatchType, DispatchHost* host, NRXHandle_t* kitHandle,
                             NorixDao* dao, int maxConcurrentNum, const QString& downloadDir,
                             QObject* parent)
    : QThread(parent),
      m_DispatchType(dispatchType),
      m_KitHandle(kitHandle),
      m_Dao(dao),
      m_MaxConcurrentNum(maxConcurrentNum),
      m_DownloadDir(downloadDir),
      m_Core(host) {
    // The queue is filled before the thread starts, so this needs no queue lock and the loop's
    // first pass already sees the stored tasks.
    LoadLocalUnfinishedTask();
    StartThread();
}

NorixDispatch::~NorixDispatch() {
    StopThread();
    // Returns at once: the owner waited for the thread's end (WaitWithin).
    wait();
    // Must follow the wait: the loop reads the queue until its very end, when it saves the tasks,
    // and this destroys them.
    ClearTaskQueue();
}

void NorixDispatch::LoadLocalUnfinishedTask() {
    if (m_Dao) m_Dao->SearchDispatchTask(m_DispatchType, false, &m_TaskQueue);
    for (DispatchTask* task : m_TaskQueue) {
        std::shared_lock<std::shared_mutex> locker(task->lock);
        for (DispatchFile* file : task->files) {
            // The row holds only the stored times, so the detail is zeroed first and then takes
            // them over.
            file->changed = 1;
            std::memset(&file->transferDetail, 0, sizeof file->transferDetail);
            file->transferDetail.startTime = file->file_startTime;
            file->transferDetail.finishTime = file->file_finishTime;
            file->transferDetail.pauseTime = static_cast<int64_t>(file->file_totalPauseTime);
            // No transfer survives from the earlier session, so a file stored as in flight goes
            // back to Waiting, the only state ConnectFrontReadyFile picks. Other states, such as a
            // finished or stopped file's, stay as they were read.
            const int state = file->fileState;
            if (state == Transferring || state == Transferred || state == Submitted)
                update_filestate(file, Waiting);
        }
    }
}

void NorixDispatch::ClearTaskQueue() {
    // The ids are gathered before the tasks are destroyed, and the kit is told to stop them only
    // after the queue is unlocked.
    QStringList inFlight;
    {
        std::unique_lock<std::mutex> locker(m_mutex_queue);
        for (DispatchTask* task : m_TaskQueue) {
            TakeFilesOff(task, nullptr, inFlight);
            destroy_task(task);
        }
        m_TaskQueue.clear();
    }
    StopKitFiles(inFlight);
}

int NorixDispatch::StartThread() {
    {
        std::unique_lock<std::mutex> locker(m_mutex_running);
        if (m_Running) return -1;
        // Set before the thread runs, so that a stop right after construction is not lost.
        m_Running = true;
    }
    start(QThread::InheritPriority);
    return 0;
}

// Only asks for the end and returns; WaitWithin waits for it. The loop can sleep in three places,
// waiting for a slot, in a pause or between polls, and each has its own condition to wake. The
// flag changes under the mutex of the first two, so neither can miss it between its test and its
// sleep.
void NorixDispatch::StopThread() {
    {
        std::unique_lock<std::mutex> locker(m_mutex_running);
        m_Running = false;
        m_cond_slot.notify_all();
        m_cond_pause.notify_all();
    }
    CancelCurrentTaskPolling();
}

void NorixDispatch::CancelCurrentTaskPolling() {
    std::unique_lock<std::mutex> locker(m_mutex_polling);
    if (m_Polling) {
        m_cond_polling.notify_one();
        m_Polling = false;
    }
}

bool NorixDispatch::WaitWithin(QDeadlineTimer deadline) {
    return wait(deadline);
}

// False as soon as a stop is requested, even while the thread is still saving and stopping its
// tasks.
bool NorixDispatch::IsRunning() {
    std::unique_lock<std::mutex> locker(m_mutex_running);
    return isRunning() && m_Running;
}

void NorixDispatch::run() {
    // Each pass hands over at most one file. A failed pick with a task id means that the front
    // waiting task has no file ready: a download then polls the server for it, while an upload, or
    // an empty queue, just idles.
    while (WaitForSlot()) {
        if (m_Core->IsOutNetwork()) {
            PauseUntilWoken(kIdlePauseMs);
            continue;
        }
        QString fileId, pkgId, taskId;
        int flag = 0;
        if (ConnectFrontReadyFile(fileId, pkgId, taskId, flag) != 0) {
            if (m_DispatchType == NRX_UPLOAD || taskId.isEmpty()) {
                PauseUntilWoken(kIdlePauseMs);
            } else {
                PollAvailability(taskId, flag);
            }
            continue;
        }
        HandOver(fileId, pkgId);
    }
    // The tasks are saved as they stand before the stop acts on them.
    SaveUnfinishedTaskToLocal();
    StopAllDispatchTask();
}

// Waits until fewer files than the limit are in flight; false once the thread must end.
bool NorixDispatch::WaitForSlot() {
    // The limit is read again after every wake, so a new setting takes effect while the loop
    // sleeps. With a limit of 3, three files in flight block and two let the loop go on.
    std::unique_lock<std::mutex> locker(m_mutex_running);
    while (m_Running && m_SlotFiles.size() >= GetMaxConcurrentNum()) m_cond_slot.wait(locker);
    return m_Running;
}

// Ends early only for a stop, not for a wake-up. A refused hand-over frees its slot, which sets
// m_WakeUp, so PauseUntilWoken would return at once and the retry would follow without delay.
void NorixDispatch::Pause(qint64 ms) {
    std::unique_lock<std::mutex> locker(m_mutex_running);
    if (m_Running) WaitOnClock(m_cond_pause, locker, ms, [this] { return !m_Running; });
}

// m_WakeUp is remembered until a pause consumes it. A wake-up that arrives after the loop found
// the queue empty but before it sleeps here therefore still ends this pause.
void NorixDispatch::PauseUntilWoken(qint64 ms) {
    std::unique_lock<std::mutex> locker(m_mutex_running);
    if (m_Running) WaitOnClock(m_cond_pause, locker, ms, [this] { return !m_Running || m_WakeUp; });
    m_WakeUp = false;
}

void NorixDispatch::WakeUp() {
    std::unique_lock<std::mutex> locker(m_mutex_running);
    WakeUpLocked();
}

// The caller holds m_mutex_running, which is not recursive.
void NorixDispatch::WakeUpLocked() {
    m_WakeUp = true;
    m_cond_pause.notify_all();
}

void NorixDispatch::HandOver(const QString& fileId, const QString& pkgId) {
    const QByteArray id = fileId.toUtf8();
    {
        // Taken before the call: the kit may report the file's end before it answers.
        std::unique_lock<std::mutex> locker(m_mutex_running);
        m_SlotFiles.insert(fileId);
        m_ConcurrentTaskNum = m_SlotFiles.size();
    }
    int result;
    if (m_DispatchType == NRX_UPLOAD) {
        result = NRXC_SendFile(m_KitHandle, id.constData(), NRX_FLAG_POOL);
        TraceDebug(QString("Upload file: %1, error: %2").arg(fileId).arg(result));
    } else {
        const QByteArray folder = ComposeDownloadFolder(pkgId);
        result = NRXC_ReceiveFile(m_KitHandle, id.constData(), folder.constData(), NRX_FLAG_POOL);
        TraceDebug(QString("Download File: %1, error: %2").arg(fileId).arg(result));
    }
    // A refused file gets its slot back here; an accepted one keeps it until ConcurrentReduce is
    // called for it.
    if (result != 0) ReleaseSlot(fileId);
    ApplyHandOverResult(fileId, result);
}

void NorixDispatch::ApplyHandOverResult(const QString& fileId, int result) {
    // The failure count is read before this failure is added to it.
    const HandOverAction action =
        ClassifyHandOver(result, m_Core->GetFileAbnormalNum(fileId), m_Core->IsOutNetwork());
    if (action.accepted) return;
    if (action.counter == HandOverAction::CountFailure) m_Core->NewAbnormalFile(fileId);
    if (action.counter == HandOverAction::DropCount) m_Core->RemoveAbnormalFile(fileId);
    QString taskId;
    // This fills taskId, which the next step needs to find the task.
    UpdateFileState(fileId, action.fileState, action.stopError, taskId);
    // A disabled download is skipped by ConnectFrontReadyFile until an availability poll offers it
    // again.
    if (action.disableFile) DisableTaskFiles(taskId, {fileId});
    if (action.pause) Pause(kRetryPauseMs);
}

// Adds up to three levels below the download folder, in the order account, workspace, sender. With
// the last two on, folder /d, project P and sender S give /d/P/S if the names need no change. When
// the package query fails, both of these levels are left out and the file is still received.
QByteArray NorixDispatch::ComposeDownloadFolder(const QString& pkgId) {
    QString folder = GetDownloadDir();
    if (m_Core->GetSubDirAccount())
        folder = AccountDownloadFolder(folder, m_Core->GetCurrentUserName());
    const bool workspace = m_Core->GetSubDirWorkspace();
    const bool sender = m_Core->GetSubDirSender();
    if (workspace || sender) {
        PackageStat_t package;
        std::memset(&package, 0, sizeof package);
        const QByteArray id = pkgId.toUtf8();
        if (NRXC_GetPackageInfo(m_KitHandle, NRX_DOWNLOAD, id.constData(), &package) == 0) {
            if (workspace)
                folder += "/" + SafePathComponent(QString::fromUtf8(package.projectName));
            if (sender) folder += "/" + SafePathComponent(QString::fromUtf8(package.senderName));
        }
    }
    return folder.toUtf8();
}

void NorixDispatch::ReleaseSlot(const QString& fileId) {
    std::unique_lock<std::mutex> locker(m_mutex_running);
    ReleaseSlotLocked(fileId);
}

// The caller holds m_mutex_running. An id without a slot leaves the count alone, but both waits
// are still woken: the one for a slot and the idle pause.
void NorixDispatch::ReleaseSlotLocked(const QString& fileId) {
    if (m_SlotFiles.remove(fileId)) m_ConcurrentTaskNum = m_SlotFiles.size();
    m_cond_slot.notify_one();
    WakeUpLocked();
}

void NorixDispatch::ConcurrentReduce(const QString& fileId) {
    // Held until the slot is released. If the loop submits the file again just after the check
    // below, HandOver can add its slot only after the old one is removed, so the new slot
    // survives.
    std::unique_lock<std::mutex> locker(m_mutex_running);
    {
        // A report updates the file's state before it frees the slot. In between, the loop
        // may hand the file over again; the slot then belongs to that new run.
        std::unique_lock<std::mutex> queue(m_mutex_queue);
        if (FileInFlight(fileId)) return;
    }
    ReleaseSlotLocked(fileId);
}

// Reads an atomic copy of the slot count, so callers need no lock; the value may be outdated by
// the time it is used.
int NorixDispatch::getConcurrentTaskNum() {
    return m_ConcurrentTaskNum.load(std::memory_order_relaxed);
}

int NorixDispatch::GetMaxConcurrentNum() {
    std::unique_lock<std::mutex> locker(m_mutex_setting);
    return m_MaxConcurrentNum;
}

void NorixDispatch::SetMaxConcurrentNum(int count) {
    {
        // Unlocked before m_mutex_running is taken, because WaitForSlot takes these two mutexes in
        // the opposite order.
        std::unique_lock<std::mutex> locker(m_mutex_setting);
        m_MaxConcurrentNum = count;
    }
    int inFlight;
    {
        std::unique_lock<std::mutex> locker(m_mutex_running);
        inFlight = m_SlotFiles.size();
        if (inFlight < count) {
            m_cond_slot.notify_all();
            return;
        }
    }
    // Too many in flight: stop transferring tasks from the queue's end until enough are.
    QStringList transferring;
    {
        // Only ids are kept, since the tasks are stopped after the queue is unlocked. Going from
        // the end spares the front tasks, which the loop serves first.
        std::unique_lock<std::mutex> locker(m_mutex_queue);
        for (int i = m_TaskQueue.size() - 1; i >= 0; --i) {
            if (cal_taskstate(m_TaskQueue[i]) == Transferring)
                transferring << m_TaskQueue[i]->task_id;
        }
    }
    int stopped = 0;
    for (const QString& taskId : transferring) {
        // With 5 files in flight and a new limit of 3, this ends after two tasks were stopped;
        // each counts as one, whatever its number of files. A task that returns -1 is not counted
        // and the next one is tried. When the two numbers are equal, nothing is stopped.
        if (stopped >= inFlight - count) break;
        if (StopDispatchTask(taskId) != -1) ++stopped;
    }
}

QString NorixDispatch::GetDownloadDir() {
    std::unique_lock<std::mutex> locker(m_mutex_setting);
    return m_DownloadDir;
}

void NorixDispatch::SetDownloadDir(const QString& folder) {
    std::unique_lock<std::mutex> setting(m_mutex_setting);
    // An unchanged folder must not interrupt running transfers.
    if (folder == m_DownloadDir) return;
    StopAllDispatchTask();
    QStringList ids;
    {
        std::unique_lock<std::mutex> queue(m_mutex_queue);
        for (DispatchTask* task : m_TaskQueue) {
            const int state = cal_taskstate(task);
            // Tasks that are already through keep their details; for the others, every file is
            // reset in the kit before the new folder is stored.
            if (state == Finished || state == Transferred) continue;
            std::shared_lock<std::shared_mutex> locker(task->lock);
            for (DispatchFile* file : task->files) ids << file->fileID;
        }
    }
    if (!ids.isEmpty()) {
        KitIdArray array(ids);
        NRXC_ResetFilesTransferDetail(m_KitHandle, NRX_DOWNLOAD, array.data(), array.size());
    }
    m_DownloadDir = folder;
}

// Looks only at the first waiting task. Returns 0 with a file, now marked Submitted so that the
// next pass cannot pick it again. Returns -1 with an empty taskId when no task waits, or with
// taskId and flag set when that task has no ready file.
int NorixDispatch::ConnectFrontReadyFile(QString& fileId, QString& pkgId, QString& taskId,
                                         int& flag) {
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    DispatchTask* candidate = nullptr;
    for (DispatchTask* task : m_TaskQueue) {
        if (cal_taskstate(task) == Waiting) {
            candidate = task;
            break;
        }
    }
    if (!candidate) return -1;
    taskId = candidate->task_id;
    flag = candidate->transferFlag;
    {
        std::shared_lock<std::shared_mutex> taskLock(candidate->lock);
        for (DispatchFile* file : candidate->files) {
            if (cal_filestate(file) != Waiting) continue;
            // A download must first have been offered by the server; uploads ignore the enabled
            // mark.
            if (m_DispatchType == NRX_DOWNLOAD && file->enabled != 1) continue;
            fileId = file->fileID;
            pkgId = file->pkgID;
            update_filestate(file, Submitted);
            return 0;
        }
    }
    // Set while the queue is still locked, so a CancelTaskPolling that follows a change to the
    // queue finds the poll already announced.
    std::unique_lock<std::mutex> polling(m_mutex_polling);
    m_Polling = true;
    m_PollingTaskId = taskId;
    return -1;
}

bool NorixDispatch::PollingWanted() {
    std::unique_lock<std::mutex> locker(m_mutex_polling);
    return m_Polling;
}

// Asks the server which disabled files of the task can be fetched and enables those. m_Polling
// serves as the cancel signal: once another thread clears it, no further query starts and no
// verdict is given.
void NorixDispatch::PollAvailability(const QString& taskId, int flag) {
    {
        std::unique_lock<std::mutex> locker(m_mutex_polling);
        // The server offered nothing at the last poll: ask again only after a pause.
        if (flag == 1 && m_Polling)
            WaitOnClock(m_cond_polling, locker, kRepollPauseMs, [this] { return !m_Polling; });
        if (!m_Polling) return;
    }
    QStringList ids;
    if (GetTaskReadyFiles(taskId, 0, ids) != 0) {
        // The task has left the queue.
        if (PollingWanted()) Pause(kIdlePauseMs);
        return;
    }
    int found = 0;
    bool networkFailed = false;
    while (!ids.isEmpty() && WaitForQuerySpacing()) {
        // 450 ids go out as batches of 200, 200 and 50.
        const QStringList batch = ids.mid(0, kPollBatch);
        ids = ids.mid(batch.size());
        KitIdArray array(batch);
        std::vector<FileStat_t> stats(static_cast<size_t>(batch.size()));
        // Passes the room in stats and comes back as the number offered; the loop below is bounded
        // by the batch size as well, so it cannot read past the array.
        int count = batch.size();
        const int result = NRXC_GetDownloadableFileInfos(m_KitHandle, array.data(), array.size(),
                                                         stats.data(), &count);
        // Taken after the answer, so a slow query does not shorten the distance to the next one.
        m_LastPollQueryMs = nrx::currentClock().monotonicMs();
        if (result == 0 && count > 0) {
            found += count;
            QStringList offered;
            for (int i = 0; i < count && i < batch.size(); ++i)
                offered << QString::fromUtf8(stats[static_cast<size_t>(i)].fileId);
            // Enabled batch by batch, so files found early are kept even if a later batch fails.
            if (PollingWanted()) EnableTaskFiles(taskId, offered);
        } else if (IsNetworkFailure(result)) {
            networkFailed = true;
        }
    }
    if (!PollingWanted()) return;
    // One offered file is enough, even if another batch failed. With none, the task is set back
    // only if the network was not the cause; otherwise it keeps its flag and place and a later
    // pass polls again.
    if (found > 0) {
        UpdateTaskDownloadable(taskId, true);
    } else if (!networkFailed && !m_Core->IsOutNetwork()) {
        UpdateTaskDownloadable(taskId, false);
    }
    std::unique_lock<std::mutex> locker(m_mutex_polling);
    m_Polling = false;
}

// Availability queries stay 2 s apart, without a wait after the last one: the verdict and
// the hand-over of the offered files follow at once.
bool NorixDispatch::WaitForQuerySpacing() {
    std::unique_lock<std::mutex> locker(m_mutex_polling);
    // The first query of all goes out at once. The time is kept across tasks, so polling another
    // task does not bypass the spacing.
    if (!m_Polling || !m_LastPollQueryMs) return m_Polling;
    // A query answered at 10000 and a clock now at 10500 leave 1500 ms to wait.
    const qint64 left = *m_LastPollQueryMs + kPollBatchPauseMs - nrx::currentClock().monotonicMs();
    if (left > 0) WaitOnClock(m_cond_polling, locker, left, [this] { return !m_Polling; });
    return m_Polling;
}

void NorixDispatch::CancelTaskPolling(const QString& taskId) {
    std::unique_lock<std::mutex> locker(m_mutex_polling);
    // Polling for another task goes on undisturbed.
    if (m_Polling && !taskId.isEmpty() && taskId == m_PollingTaskId) {
        m_cond_polling.notify_one();
        m_Polling = false;
    }
}

// Appends to fileIds. -1 means the task is not in the queue; a task without matching files gives 0
// and adds nothing.
int NorixDispatch::GetTaskReadyFiles(const QString& taskId, int enabled, QStringList& fileIds) {
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    DispatchTask* task = FindTask(taskId);
    if (!task) return -1;
    std::shared_lock<std::shared_mutex> taskLock(task->lock);
    for (DispatchFile* file : task->files) {
        if (cal_filestate(file) == Waiting && file->enabled == enabled) fileIds << file->fileID;
    }
    return 0;
}

int NorixDispatch::EnableTaskFiles(const QString& taskId, const QStringList& fileIds) {
    return SetTaskFilesEnabled(taskId, fileIds, 1);
}

int NorixDispatch::DisableTaskFiles(const QString& taskId, const QStringList& fileIds) {
    return SetTaskFilesEnabled(taskId, fileIds, 0);
}

int NorixDispatch::SetTaskFilesEnabled(const QString& taskId, const QStringList& fileIds,
                                       int enabled) {
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    DispatchTask* task = FindTask(taskId);
    if (!task) return -1;
    // A set keeps the pass over a large task linear. Ids that the task does not hold are ignored,
    // and the result is still 0.
    const QSet<QString> listed(fileIds.begin(), fileIds.end());
    std::shared_lock<std::shared_mutex> taskLock(task->lock);
    for (DispatchFile* file : task->files) {
        if (listed.contains(file->fileID)) file->enabled = enabled;
    }
    return 0;
}

int NorixDispatch::UpdateTaskDownloadable(const QString& taskId, bool downloadable) {
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    const int index = TaskIndex(taskId);
    if (index < 0) return -1;
    DispatchTask* task = m_TaskQueue[index];
    if (downloadable) {
        task->transferFlag = 0;
        return 0;
    }
    // The flag makes the next poll of this task wait up to 5 s, and the move to the end lets other
    // waiting tasks be served before it.
    task->transferFlag = 1;
    m_TaskQueue.move(index, m_TaskQueue.size() - 1);
    // Emitted with m_mutex_queue held: a directly connected slot must not call anything that locks
    // the queue.
    emit event_task(taskId, 0, DownloadNotDownloadable, 0);
    return 0;
}

void NorixDispatch::SaveUnfinishedTaskToLocal() {
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    // The queue stays locked during the write, so no task can be removed or destroyed while the
    // database reads it.
    if (!m_TaskQueue.isEmpty() && m_Dao) m_Dao->UpdateDispatchTask(&m_TaskQueue);
}
