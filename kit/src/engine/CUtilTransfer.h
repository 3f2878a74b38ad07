// The transfer engine of one direction (0 upload, 1 download): turns a file id into a
// transfer task against the server's transfer session, lists it until a worker has run
// it, runs it segment by segment over zelt, stops it on request and reports its live
// progress. The kit handle owns one engine per direction while a user session is active.
//
// Threads: builds run on the callers' threads, workers on the thread pool or on the
// caller of a transfer command, stops and progress queries on other callers' threads.
// Lock order: the task-list mutex before a task's mutex; the connect-list mutex and the
// task-list mutex are never held together; no engine lock is held while the program's
// callbacks or the server are called. A stop waits for a started run to end under the
// task's mutex alone, and for a bounded time: a worker stuck in a system call holds up
// neither the engine's other callers nor the session's end.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/KitHandle.h"
#include "engine/ConnectGuard.h"
#include "engine/RatePoolRegistry.h"
#include "engine/RunningWorkers.h"
#include "engine/TransferTask.h"
#include "filemem/file_memory.h"

namespace Norix {

class CUtilTransfer {
public:
    // The handle outlives the engine and keeps its REST session, store, cache and
    // verification threads while the engine exists.
    CUtilTransfer(NRXHandle_t* handle, NRXDirection direction);
    // Close, then frees the tasks still listed (built, never run: the pool dropped them).
    // The pool that runs this engine's tasks must be gone first, and no worker may be
    // inside: an engine whose WaitClosed answered false is left behind instead (LeaveBehind).
    virtual ~CUtilTransfer();
    CUtilTransfer(const CUtilTransfer&) = delete;
    CUtilTransfer& operator=(const CUtilTransfer&) = delete;

    NRXHandle_t* Owner() const { return handle_; }

    // A listed task with *result NRX_OK, or null with the reason in *result
    // (NRX_E_TASK_LIMIT, NRX_E_FILE_RECORD, NRX_E_PREPARING, NRX_E_STOPPED_EARLY,
    // NRX_E_FINISHED, NRX_E_SENDER_INCOMPLETE, NRX_E_ALL_TRANSFERRED, NRX_E_TASK_LISTED,
    // NRX_E_TEMP_FILE, NRX_E_UNSAFE_NAME, NRX_E_SOURCE_CHANGED, NRX_E_CANCELLED or
    // NRX_E_SERVER_BASE + n).
    // folder is the download folder (downloads only).
    // The caller's thread; it blocks for the server requests.
    HTransferTask_t* BuildTransferTask(int* result, const std::string& fileId,
                                       const std::string& folder);
    // Runs a listed task to its end on the calling thread and frees it; the worker's
    // result. A closing engine runs nothing and only discards the task.
    int Transferring(HTransferTask_t* task);
    // Closes a listed task that will not run (the pool refused it, or it reached a worker
    // of another handle) and unloads its file record. No event.
    void DiscardTask(HTransferTask_t* task);
    int TotalTask();
    // false, with nothing changed, while a task is listed.
    bool SetIOHandler(const IOHandler_t* table);

    // The connect guard: one build per file id at a time.
    ConnectGuard& Connects() { return connects_; }
    // The workers inside Transferring; after BeginClose, the wait for them (WaitClosed).
    RunningWorkers& Workers() { return workers_; }
    // Refuses new builds and runs and stops every task, without waiting: the first half of
    // the close, so that several engines' stops run side by side.
    void BeginClose();
    // After a WaitClosed that answered false: the workers still inside touch no part of the
    // handle's session from here on (no store write, cache unload, verification or
    // event), so that the session can end while the engine, its tasks and their records
    // stay for them. The engine is then never destroyed.
    void LeaveBehind();

    // Events, stopping and progress (TransferControl.cpp).
    void EventTransfer(int event, int code, const std::string& fileId, const std::string& pkgId,
                       const std::string& projectId);
    // An input-output overload that the protocol reports from a transfer of this engine:
    // the session's monitor hears it, unless the engine was left behind. The protocol's
    // thread.
    void IOOverload();
    // Tells the server that a download's data is complete here (an empty transfer
    // request), after its event: verification needs nothing of it and goes on meanwhile.
    // A failure is only logged. On the caller's thread.
    void TellReceived(const std::string& fileId);
    // 0 once the file's task is stopped (its protocol handle closed), or when there is none;
    // NRX_E_STOP_PENDING when the run did not end within kStopWait (or an earlier stop of
    // it already waited in vain): the stop stands and takes effect when the worker is back.
    int StopTransferring(const std::string& fileId);
    // Stops every task without waiting; the number of started runs whose stop is overdue.
    int StopAllTransferring();
    // How long a stop or the close waits for a run to end.
    static constexpr std::chrono::milliseconds kStopWait{2000};
    // The running segments' bytes done and their rates summed; false for a null output.
    // With finished, also the file's finished bytes at the same moment, and whether the
    // file has a task at all in *listed: the worker changes both figures together.
    bool GetTransferValue(const std::string& fileId, uint64_t* bytes, uint64_t* rate,
                          uint64_t* finished = nullptr, bool* listed = nullptr);

    // Pause between two protocol attempts (1 s); tests shorten it.
    void SetRetryPause(std::chrono::milliseconds pause) { retryPause_ = pause; }
    // The user's cap of this direction as the handle holds it now (bits per second, 0: none,
    // also while the server-rate flag is set). Takes the handle's mutex.
    uint64_t UserCap() const;
    // The same with the handle's mutex held.
    static uint64_t UserCapOf(const NRXHandle_t& handle, NRXDirection direction);

    // The rate pools of this direction, one per server.
    RatePoolRegistry& RatePools() { return ratePools_; }

private:
    // The parts of a run (TransferWorker.cpp).
    friend class SegmentRun;
    friend class RunRecord;
    friend class SegmentMover;
    // The build (TaskBuild.cpp) lists its task and hands finished files on.
    friend class TaskBuilder;

    // Lists a task made from the session answer; null with *result NRX_E_STOPPED_EARLY,
    // NRX_E_TASK_LIMIT or NRX_E_TASK_LISTED.
    HTransferTask_t* AddTask(int* result, HTransferTask_t* task);
    bool IsListed(const std::string& fileId);
    // The listed task of the file, or null; taskLock_ is held.
    HTransferTask_t* FindTask(const std::string& fileId) const;
    void CloseTransferTask(HTransferTask_t* task);
    // Hands a file whose data has all moved to the direction's verification thread.
    void PushVerify(const std::string& fileId);
    // The worker of both directions (TransferWorker.cpp).
    int RunTask(HTransferTask_t* task);
    // Empties the task's queue and stops its running sessions; the task's mutex is held.
    static void StopSessions(HTransferTask_t* task);
    // Runs use on the handle's session parts unless the engine was left behind; whether
    // it ran. Workers reach the store, the cache and the verification only through it.
    template <typename Use>
    bool WithSessionParts(Use use) {
        std::shared_lock<std::shared_mutex> lock(partsLock_);
        if (leftBehind_) return false;
        use();
        return true;
    }

    NRXHandle_t* handle_;
    const NRXDirection direction_;
    std::chrono::milliseconds retryPause_{1000};

    RatePoolRegistry ratePools_;
    RunningWorkers workers_;
    ConnectGuard connects_;

    std::shared_mutex partsLock_;  // taken exclusively to leave the engine behind
    bool leftBehind_ = false;

    std::mutex taskLock_;  // guards taskList_ and ioHandler_
    std::list<HTransferTask_t*> taskList_;
    const IOHandler_t* ioHandler_ = nullptr;
};

// The thread-pool entry points: run a task queued with flag bit 0 on the engine of the
// last opened handle, or discard it when that is not the task's own engine. Return null.
void* thread_upload(void* task);
void* thread_download(void* task);

}  // namespace Norix
