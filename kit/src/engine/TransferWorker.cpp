// The upload and download workers: one built task run to its end. Each segment is one
// zelt transfer on a protocol handle of its own; segments are handed out in the file's
// order, and once the first session is under way, the next ones start beside it, up to the
// engine's number at once (UDP upload sessions repeating their tails not counted), each
// on a thread of its own at its share of the rate: UDP sessions share one rate and cap
// with every session to the same server (RatePool), WebSocket ones the task's cap.
//
// The run's parts: RunRecord (the record, its figures and the store), RunPartial (a
// download's temporary file), SegmentScheduler (which segment moves when, and how the run
// ends) and SegmentMover (one segment's sessions and retries).
#include <shared_mutex>
#include <string>

#include "engine/CUtilTransfer.h"
#include "engine/RunPartial.h"
#include "engine/RunRecord.h"
#include "engine/SegmentMover.h"
#include "engine/SegmentScheduler.h"
#include "filemem/RecordStates.h"

namespace Norix {

// One run of one task: its start, its segments moved, its end. Lives on the worker's
// stack, on the worker's thread; the segments' threads end before Run returns.
class SegmentRun {
public:
    SegmentRun(CUtilTransfer* engine, HTransferTask_t* task)
        : pool_(task->backend == ZELT_BACKEND_UDP
                    ? engine->RatePools().RatePoolOf(task->host, task->port)
                    : nullptr),
          record_(engine, task),
          partial_(&record_),
          scheduler_(&record_, &partial_, pool_),
          mover_(&record_, &partial_, &scheduler_, pool_) {}

    int Run() {
        if (!Begin()) return NRX_OK;
        scheduler_.Loop([this](NRXSegment_t* segment) { mover_.MoveSegment(segment); });
        // The task goes with the run's end.
        const std::string host = record_.task->host;
        const int port = record_.task->port;
        const int result = Finish();
        // What the sessions learnt of the path, for a later process: after the end's event,
        // which it does not delay.
        if (pool_) record_.engine->RatePools().KeepPath(pool_, host, port);
        return result;
    }

private:
    bool Begin() {
        const bool empty = scheduler_.Plan();
        const bool haveSegments = record_.TakeUp();
        if (empty || !haveSegments) {
            record_.End(record_.StopEvent(), 0);
            return false;
        }
        NRXFile_t* file = record_.file;
        int state;
        {
            std::unique_lock<std::shared_mutex> lock(file->Lock);
            state = file->FileState;
            if (state != kFileTransferred && state != kFileFinished) {
                file->FileState = kFileTransferring;
                if (record_.download) file->FilePath_Abs = record_.task->localPath;
            }
        }
        // Already through: its verification is someone else's to start.
        if (state == kFileTransferred || state == kFileFinished) {
            record_.End(record_.DoneEvent(), 0);
            if (record_.download) record_.engine->TellReceived(record_.FileId());
            return false;
        }
        record_.Persist();
        record_.Event(record_.StartEvent(), 0);
        std::lock_guard<std::mutex> lock(record_.task->lock);
        record_.task->started = true;
        return true;
    }

    int Finish() {
        NRXFile_t* file = record_.file;
        int result = scheduler_.Result();
        int state;
        {
            std::unique_lock<std::shared_mutex> lock(file->Lock);
            if (file->FileState == kFileTransferring) {
                file->FileState = kFileStopped;
                // The queued segments are here, the rest is not uploaded yet.
                if (record_.download && result == NRX_OK) result = NRX_E_SENDER_INCOMPLETE;
            }
            state = file->FileState;
        }
        // Every segment has ended: nothing of this run writes any more.
        partial_.Close();
        record_.Persist();
        if (result != NRX_OK) {
            record_.End(record_.StopEvent(), result);
            return result;
        }
        const int event = scheduler_.Stopped() || state != kFileTransferred ? record_.StopEvent()
                                                                            : record_.DoneEvent();
        record_.End(event, 0);
        // Every byte moved, also when a stop came while the last segment got through
        // anyway: verification follows, which nothing else would start in this session
        // (a later send of the file is answered 23 and does nothing).
        if (state == kFileTransferred) record_.engine->PushVerify(record_.FileId());
        // The server is told once verification has the file, which needs nothing of it.
        if (record_.download && event == record_.DoneEvent())
            record_.engine->TellReceived(record_.FileId());
        return result;
    }

    RatePool* const pool_;  // UDP: the sessions to the task's server; else null
    RunRecord record_;
    RunPartial partial_;
    SegmentScheduler scheduler_;
    SegmentMover mover_;
};

int CUtilTransfer::RunTask(HTransferTask_t* task) {
    int result;
    {
        SegmentRun run(this, task);
        result = run.Run();
    }
    // The last touch of the engine: a left-behind engine may be freed from here on.
    workers_.StopThread();
    return result;
}

}  // namespace Norix
