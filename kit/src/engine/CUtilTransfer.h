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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/KitHandle.h"
#include "engine/TransferTask.h"
#include "filemem/file_memory.h"
#include "rate/RatePool.h"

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
    bool Connect(const std::string& fileId);
    void CloseConnect(const std::string& fileId);
    void CloseAllConnect();

    // Workers inside Transferring. StartThread is refused once the engine is closing.
    bool StartThread();
    void StopThread();
    // Returns once no worker is inside.
    void Wait();
    // No worker is inside: none will touch the engine again once it is closing.
    bool Idle();
    // Refuses new builds and runs and stops every task, without waiting: the first half of
    // the close, so that several engines' stops run side by side.
    void BeginClose();
    // After BeginClose: waits for the workers until `deadline` (not at all for runs whose
    // stop is overdue). True when none is inside.
    bool WaitClosed(std::chrono::steady_clock::time_point deadline);
    // After a WaitClosed that answered false: the workers still inside touch no part of the
    // handle's session from here on (no store write, cache unload, verification or
    // event), so that the session can end while the engine, its tasks and their records
    // stay for them. The engine is then never destroyed.
    void LeaveBehind();

    // The ids of the segments with the lowest and the highest SegIndex; false for an empty
    // list. Equal indices: the first lowest and the last highest in list order.
    static bool GetMaxMinSegmentID(const NRXSegmentList& segments, std::string* lowest,
                                   std::string* highest);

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
    // Segment sessions of one file running at once: each segment is a protocol session
    // with a fixed start and end (the server acknowledges the last block only at its next
    // round), so several at once keep the link busy. 16, down to 8 for segments above
    // 32 MiB (about half a gigabyte under way); the rate pool paces them at any number.
    // A capped download runs no more of them than the cap holds at the server's start rate
    // (bits per second, 0: none), at which the server sends each until the first report.
    static int SessionsAtOnce(uint64_t segmentSize, NRXDirection direction, int32_t cap);
    // The user's cap of this direction as the handle holds it now (bits per second, 0: none,
    // also while the server-rate flag is set). Takes the handle's mutex.
    uint64_t UserCap() const;
    // The same with the handle's mutex held.
    static uint64_t UserCapOf(const NRXHandle_t& handle, NRXDirection direction);

    // The UDP sessions of this direction to host:port, with what was learnt about that
    // link; it lasts as long as the engine. A new one starts from KeptPathOf.
    RatePool* RatePoolOf(const std::string& host, int port);
    // What an earlier process kept in the store of this direction's path to host:port from the
    // local end the route takes now, while it is fresh and within that end's link (KeptPath.h);
    // nothing otherwise. Takes the store's lock.
    SavedPath KeptPathOf(const std::string& host, int port);
    // What the pool to host:port learnt of its path goes to the store for a later process, as
    // the path from the local end the route takes now; nothing when it learnt nothing new or
    // that end is not known. Takes the store's lock.
    void KeepPath(RatePool* pool, const std::string& host, int port);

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

    std::mutex rateLock_;
    std::map<std::string, std::unique_ptr<RatePool>> ratePools_;  // by "host:port"

    std::mutex runLock_;
    std::condition_variable runIdle_;
    int overdueAtClose_ = 0;  // runs whose stop was overdue at BeginClose; under runLock_
    int runningCount_ = 0;
    std::atomic<bool> closing_{false};  // written under runLock_

    std::mutex connectLock_;
    std::list<std::string> connectList_;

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
