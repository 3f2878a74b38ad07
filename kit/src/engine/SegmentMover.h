// One segment's life in a run: its protocol sessions, one attempt after another within
// the segment's retries, each opened, set up (its share of the rate), run and closed, and
// what its end does to the record and to the run.
//
// Threading: MoveSegment runs on the segment's own thread, several at once; what they
// share goes through the record (its locks), the task's lock and the scheduler.
// Ownership: the run owns it; the record, the partial file, the scheduler and the pool
// outlive it. A session lives on its segment's thread and is listed in the task's sessions
// while its protocol handle is open.
#pragma once

#include <cstdint>

#include "engine/RunPartial.h"
#include "engine/RunRecord.h"
#include "engine/SegmentScheduler.h"

namespace Norix {

class SegmentMover {
public:
    // pool: UDP, the sessions to the task's server; else null.
    SegmentMover(RunRecord* record, RunPartial* partial, SegmentScheduler* scheduler,
                 RatePool* pool)
        : record_(record), partial_(partial), scheduler_(scheduler), pool_(pool) {}
    SegmentMover(const SegmentMover&) = delete;
    SegmentMover& operator=(const SegmentMover&) = delete;

    // One segment to its end, with the task's retries.
    void MoveSegment(NRXSegment_t* segment);

private:
    enum class Step { Next, Again, Leave };

    // One attempt at one segment.
    Step Move(SegmentSession* session);
    // Opens and sets up the segment's protocol handle; false when the protocol would not
    // (no handle, or a set-up call refused), with nothing left open.
    bool Open(SegmentSession* session);
    // Option values and callbacks for one segment; 0 or the first failing call's result.
    int32_t SetUp(SegmentSession* session);
    // The cap of one WebSocket session: its share of the task's cap, which also makes the
    // share its starting rate. 0: no cap.
    int32_t SessionCap() const;
    // Lists or unlists the session among the task's open ones.
    void Attach(SegmentSession* session, ZeltHandle* handle);
    // False when a stop or the end of the run came since the queue was looked at: the
    // protocol call is not started, since no stopper would wait for it.
    bool BeforeTransfer(SegmentSession* session);
    int32_t Transfer(const SegmentSession* session);
    // The adapters need the session until its handle is closed. The protocol closes the
    // segment's data file here, so a download's bytes are in their file only from now on.
    // Returns the session's last figures.
    TransferStat Close(SegmentSession* session);

    // What the server says of a segment after a failure: whether it answered for the
    // file at all, and whether it lists the segment as uploaded.
    struct ServerWord {
        bool answered = false;
        bool uploaded = false;
    };
    ServerWord AskServer(const NRXSegment_t* segment);
    // A session the protocol would not open or set up (no socket or thread to be had under
    // a heavy load, a rate it refused) goes again within the segment's retries, as a failed
    // transfer does; once they are spent the run ends with 17. A stop meanwhile ends it
    // as stopped.
    Step SetUpFailed(SegmentSession* session);
    // Waits out the engine's pause before the next attempt.
    Step Again() const;

    RunRecord* const record_;
    RunPartial* const partial_;
    SegmentScheduler* const scheduler_;
    RatePool* const pool_;
};

}  // namespace Norix
