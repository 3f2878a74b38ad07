// The task queue of one transfer direction and the thread that hands its files to the kit:
// the first waiting task first, one file per task at a time, at most the limit of files in
// flight, and for downloads only files the server already offers.
//
// Lock order: m_mutex_running, m_mutex_setting, m_mutex_queue, a task's lock, a file's
// lock; m_mutex_polling may be taken inside m_mutex_queue, never the other way round.
// The kit is called only once the queue lock is released: a stop may wait for a transfer
// thread and a progress query on the server, and the queue serves the kit's reports, the
// views and the loop meanwhile.
// Task events are emitted under the queue lock, so that one task's events leave in the
// order of its states; a task's "finished" leaves once the task is off the queue and
// stored, when no other event of it can follow. Their receiver is queued (the core on the
// GUI thread).
#pragma once

#include <QDeadlineTimer>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "NorixKit.h"
#include "dispatch/DispatchRecords.h"

class DispatchHost;
class NorixDao;

class NorixDispatch : public QThread {
    Q_OBJECT

public:
    // Loads the direction's unfinished tasks from the database and starts the thread.
    NorixDispatch(NRXDirection dispatchType, DispatchHost* host, NRXHandle_t* kitHandle,
                  NorixDao* dao, int maxConcurrentNum, const QString& downloadDir,
                  QObject* parent = nullptr);
    // Ends the thread (the queue is written to the database and its transfers stopped),
    // then frees the queue. Only once the thread has ended (WaitWithin answered true): the
    // thread may sit in the kit on a folder that does not answer, and a dispatcher it still
    // runs in is left behind instead, never destroyed.
    ~NorixDispatch() override;

    // Thread. StopThread asks the loop to end and returns at once; WaitWithin waits for that
    // until `deadline`, false when the thread is still in a call then.
    int StartThread();
    void StopThread();
    bool WaitWithin(QDeadlineTimer deadline);
    bool IsRunning();

    // Concurrency. A slot is held per file id from the hand-over until the kit reports that
    // the file's transfer stopped or moved all its data; releasing a file that holds no
    // slot, or one handed over again since the report updated its state, does nothing.
    void ConcurrentReduce(const QString& fileId);
    int getConcurrentTaskNum();
    void SetMaxConcurrentNum(int count);
    int GetMaxConcurrentNum();
    void SetDownloadDir(const QString& folder);
    QString GetDownloadDir();

    // The loop's choice: the first waiting file of the first waiting task, now Submitted.
    int ConnectFrontReadyFile(QString& fileId, QString& pkgId, QString& taskId, int& flag);
    // Download availability.
    int GetTaskReadyFiles(const QString& taskId, int enabled, QStringList& fileIds);
    int EnableTaskFiles(const QString& taskId, const QStringList& fileIds);
    int DisableTaskFiles(const QString& taskId, const QStringList& fileIds);
    int UpdateTaskDownloadable(const QString& taskId, bool downloadable);
    void CancelTaskPolling(const QString& taskId);
    // Cancels the availability poll of whatever task.
    void CancelCurrentTaskPolling();

    // File-state updates from the hand-over and the kit's events; closes finished tasks.
    int UpdateFileState(const QString& fileId, int fileState, int stopError, QString& taskId);

    // Queue operations.
    int AppendDispatchTask(DispatchTask* task);
    int InsertDispatchTask2Begin(DispatchTask* task);
    int RemoveDispatchTask(const QStringList& taskIds);
    int RemoveDispatchFile(const QString& taskId, const QStringList& fileIds);
    int StartDispatchTask(const QString& taskId);
    // 0, -1 when not queued, or NRX_E_STOP_PENDING when the kit could not stop a file in
    // time (its stop takes effect when the transfer thread is back).
    int StopDispatchTask(const QString& taskId);
    int StartAllDispatchTask();
    int StopAllDispatchTask();
    int StartOutNetworkDispatchTask();
    int MoveDispatchTask2Up(const QString& taskId);
    int MoveDispatchTask2Down(const QString& taskId);
    int MoveDispatchTask2Begin(const QString& taskId);
    int MoveDispatchTask2End(const QString& taskId);
    int SetDispatchTaskIndex(int index, const QString& taskId);
    void MoveDispatchTask(int mode, const QString& taskId);
    bool FileIsInTaskQueue(const QStringList& fileIds);
    QString GetFileTgPath(const QString& fileId);
    // The source identity recorded for a queued file; unknown when none is (or not queued).
    varn::FileIdentity GetFileSource(const QString& fileId);
    // Records source for a queued file that has none yet, also in the task database.
    void AdoptFileSource(const QString& fileId, const varn::FileIdentity& source);
    int TaskQueueSize();

    // Real-time views.
    int GetRealTimeTaskList(QList<RealTimeTask>& tasks);
    int GetRealTimeFileList(const QString& taskId, QList<RealTimeFile>& files);
    int GetRealTimeFile(const QString& fileId, RealTimeFile& file);

    // The queue's task rows written to the database.
    void SaveUnfinishedTaskToLocal();

signals:
    void event_task(const QString& taskID, int paramint, int event, int error);

protected:
    void run() override;

private:
    void LoadLocalUnfinishedTask();
    void ClearTaskQueue();
    // Stores a finished task taken off the queue with its final progress and frees it;
    // without the queue lock, as the kit's progress query may wait on the server.
    void StoreClosedTask(DispatchTask* task);
    // Reads the task's final progress from the kit into it; the caller owns the task.
    int UpdateTaskTransferDetail(DispatchTask* task);
    // The real-time task list in three steps, so that the kit is asked without the queue
    // lock: the queue's tasks and the files to ask about, read under the lock; the kit's
    // answers, kept by the files under the lock again.
    struct ProgressReading;
    std::vector<ProgressReading> ReadQueuedProgress();
    void KeepFreshProgress(const std::vector<ProgressReading>& readings);

    // Loop steps.
    bool WaitForSlot();
    void HandOver(const QString& fileId, const QString& pkgId);
    void ApplyHandOverResult(const QString& fileId, int result);
    QByteArray ComposeDownloadFolder(const QString& pkgId);
    void PollAvailability(const QString& taskId, int flag);
    bool PollingWanted();
    int SetTaskFilesEnabled(const QString& taskId, const QStringList& fileIds, int enabled);
    // Waits ms of the program's clock, cut short by StopThread.
    void Pause(qint64 ms);
    // An idle pass's pause, also cut short by WakeUp (a task added or started, tasks
    // restarted when the network is back, a slot freed).
    void PauseUntilWoken(qint64 ms);
    void WakeUp();
    void WakeUpLocked();  // under m_mutex_running
    // Waits until 2 s have passed since the last availability query; false once the poll
    // was cancelled.
    bool WaitForQuerySpacing();

    // Helpers under m_mutex_queue.
    DispatchTask* FindTask(const QString& taskId);
    int TaskIndex(const QString& taskId);
    // True when the file is handed over or transferring.
    bool FileInFlight(const QString& fileId);
    void StopTaskFiles(DispatchTask* task, QStringList& inFlight);
    bool StartStoppedFiles(DispatchTask* task);
    void TakeFilesOff(DispatchTask* task, const QStringList* onlyThese, QStringList& inFlight);
    void EmitTask(const QString& taskId, int paramint, int uploadEvent, int error);
    // Without the queue lock: the files' stops in the kit; NRX_E_STOP_PENDING when one
    // could not be stopped in time, else 0.
    int StopKitFiles(const QStringList& fileIds);
    void ReleaseSlot(const QString& fileId);
    void ReleaseSlotLocked(const QString& fileId);  // under m_mutex_running
    QVector<TransferDetail_t> QueryTransferDetails(const QStringList& fileIds);

    bool m_Running = false;
    std::mutex m_mutex_running;
    QSet<QString> m_SlotFiles;                // files in flight, under m_mutex_running
    std::atomic<int> m_ConcurrentTaskNum{0};  // their number, also read without the lock
    std::condition_variable m_cond_slot;
    std::condition_variable m_cond_pause;
    bool m_WakeUp = false;  // under m_mutex_running; PauseUntilWoken consumes it

    QList<DispatchTask*> m_TaskQueue;
    std::mutex m_mutex_queue;
    // Files the user asked to stop whose stop the kit has not reported yet (under the queue
    // lock): their stop stays a stop, whatever code or retry the report carries.
    QSet<QString> m_StopRequested;

    std::mutex m_mutex_polling;
    bool m_Polling = false;
    QString m_PollingTaskId;
    // Clock time of the last availability query; the dispatcher thread's own.
    std::optional<qint64> m_LastPollQueryMs;
    std::condition_variable m_cond_polling;

    const NRXDirection m_DispatchType;
    NRXHandle_t* const m_KitHandle;
    NorixDao* const m_Dao;
    int m_MaxConcurrentNum;
    QString m_DownloadDir;
    std::mutex m_mutex_setting;
    DispatchHost* const m_Core;
};
