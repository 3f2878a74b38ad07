// Hands the segments of one run out in the file's order: once the first session is under
// way, the next ones start beside it, each on a thread of its own, up to the engine's
// number at once (UDP upload sessions repeating their tails not counted). It also keeps
// how the run ends: a stop, or the first failure's code and what it does to the records,
// applied once every segment has ended.
//
// Threading: Plan, Loop and the results on the dispatching thread, which also ticks the
// rate pool while it waits; Fail, Damaged, SourceHolds and the marks on the segments'
// threads. What they share is guarded by runLock_ (aborting_ is read without it).
// Ownership: the run owns it; the record, the partial file and the pool outlive it, and
// Loop joins every thread it started.
#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/RunPartial.h"
#include "engine/RunRecord.h"

namespace Norix {

class SegmentScheduler {
public:
    // pool: UDP, the sessions to the task's server; else null.
    SegmentScheduler(RunRecord* record, RunPartial* partial, RatePool* pool);
    SegmentScheduler(const SegmentScheduler&) = delete;
    SegmentScheduler& operator=(const SegmentScheduler&) = delete;

    // How many sessions may run at once; whether the task's queue is empty.
    bool Plan();
    // Segment sessions of one file running at once: each segment is a protocol session
    // with a fixed start and end (the server acknowledges the last block only at its next
    // round), so several at once keep the link busy. 16, down to 8 for segments above
    // 32 MiB (about half a gigabyte under way); the rate pool paces them at any number.
    // A capped download runs no more of them than the cap holds at the server's start rate
    // (bits per second, 0: none), at which the server sends each until the first report.
    static int SessionsAtOnce(uint64_t segmentSize, NRXDirection direction, int32_t cap);
    // WebSocket sessions the task's cap is shared among.
    int Sharers() const { return sharers_; }

    // Hands the queued segments out in list order while places are free, each to move on
    // a thread of its own, then waits for every segment it started. What a failure does
    // to the records comes after they have all ended.
    void Loop(const std::function<void(NRXSegment_t*)>& move);
    // After Loop: the first failure's code, or NRX_OK.
    int Result() const { return result_; }
    // After Loop: the run was stopped.
    bool Stopped() const { return stopped_; }

    static constexpr int32_t kEverySegment = INT32_MIN;
    // Ends the run with code and what it does to the records once every segment has
    // ended (the first failure's stay), and stops the running segments above index: the
    // ones below it finish, as they would have one after another.
    void Fail(int code, int32_t index, std::function<void()> effect = {});
    // The data went missing, or the temporary file's name came to name another file (what
    // is there is someone else's): every segment moves again.
    void Damaged(const NRXSegment_t* segment, const char* what = "download damaged");
    // An upload's source is still the file, unchanged, that the kit took up; else the run
    // ends with 27 (12 when it is gone), which no retry passes: the segments sent so far
    // hold that file's bytes, and another version's would be mixed in under its record.
    bool SourceHolds();
    // No more segments: the run is ending.
    bool Aborting() const { return aborting_; }
    // A segment got through; whether the queue was empty then.
    void Through(bool queueEmpty);
    // A segment found the queue emptied: the run was stopped.
    void Interrupted(bool queueEmpty);

private:
    // True when the next segment may start: none runs, or one is under way (the peer
    // answered and the file opened) and there is a free place. A UDP upload session that
    // has put its segment's worth of data on the wire gives its place up: from then on it
    // mostly repeats its tail until the server's next acknowledgement round confirms the
    // end, and the next segment's handshake and first blocks fill that time. False once
    // the run is ending.
    bool WaitForPlace();
    // UDP upload sessions that have put a segment's worth of data on the wire (the rest
    // is repeats), at most atOnce_ of them. A WebSocket session has no tail to repeat.
    int Tailing();
    // Until every started segment has ended, ticking the rate pool meanwhile; without a
    // pool the joins wait.
    void WaitForSegments();
    // The pool is ticked without runLock_, which its sessions' ends take.
    void TickPool(std::unique_lock<std::mutex>* lock);
    bool AnyUnderWay();
    void Launch(NRXSegment_t* segment, const std::function<void(NRXSegment_t*)>& move);
    // One segment to its end, then its place is free.
    void Move(NRXSegment_t* segment, const std::function<void(NRXSegment_t*)>& move);
    // Checks before a segment moves; false when the run ends, failed when the check
    // failed. Lower segments still moving are no jump: they run beside this one.
    bool Prepare(NRXSegment_t* segment);
    // The partial file opened, or the run failed as its open says.
    bool OpenPartial(const NRXSegment_t* segment);
    // No segment starts any more; the running ones above index are stopped. A session
    // between its check and its protocol call sees aborting_ (SegmentMover).
    void StopRunning(int32_t index);
    // The data has no place: 29 with the system's reason; no retry can mend that.
    bool Refused(int error, const char* what);

    RunRecord* const record_;
    RunPartial* const partial_;
    RatePool* const pool_;
    int atOnce_ = 8;   // segment sessions at once (SessionsAtOnce)
    int sharers_ = 1;  // set by Plan

    // Between the dispatching thread and the segments' threads, under runLock_.
    std::mutex runLock_;
    std::condition_variable placeFreed_;
    int inFlight_ = 0;
    std::set<const NRXSegment_t*> moving_;
    bool flowing_ = false;    // a session of this run has been under way
    bool lastEmpty_ = false;  // the queue was empty when the last segment got through
    int result_ = NRX_OK;
    bool stopped_ = false;
    std::atomic<bool> aborting_{false};  // no more segments: the run is ending
    std::function<void()> afterStop_;    // the failure's effect on the records (dispatcher)
    std::vector<std::thread> threads_;   // dispatcher only
};

}  // namespace Norix
