#include "engine/SegmentScheduler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "base/KitLog.h"
#include "filemem/RecordStates.h"
#include "verify/VerifyFiles.h"

namespace Norix {
namespace {

// How often a worker whose segments all run ticks the rate pool (a window is 200 ms, a
// start-up round a least round trip, 40 ms at least), which also sees sessions reach their
// tails.
constexpr std::chrono::milliseconds kTickPause{20};

}  // namespace

SegmentScheduler::SegmentScheduler(RunRecord* record, RunPartial* partial, RatePool* pool)
    : record_(record), partial_(partial), pool_(pool) {}

bool SegmentScheduler::Plan() {
    HTransferTask_t* task = record_->task;
    {
        std::shared_lock<std::shared_mutex> lock(record_->file->Lock);
        uint64_t largest = 0;
        for (const NRXSegment_t* s : record_->file->SegmentList)
            if (s) largest = std::max<uint64_t>(largest, s->SegSize);
        atOnce_ = SessionsAtOnce(largest, record_->Direction(), task->maxBitrate);
    }
    std::lock_guard<std::mutex> lock(task->lock);
    sharers_ = static_cast<int>(std::min<size_t>(task->segQueue.size(), atOnce_));
    return task->segQueue.empty();
}

int SegmentScheduler::SessionsAtOnce(uint64_t segmentSize, NRXDirection direction, int32_t cap) {
    // The sessions are paced by their rate pool at any number, so half a gigabyte under way
    // covers each one's handshake and completion round; fewer sessions cost less, as each
    // one's threads wake as long as it runs.
    constexpr uint64_t kUnderWay = 1ull << 29;
    constexpr uint64_t kFewest = 8;
    constexpr uint64_t kMost = 16;
    uint64_t wanted = kFewest;
    if (segmentSize != 0)
        wanted = std::clamp((kUnderWay + segmentSize - 1) / segmentSize, kFewest, kMost);
    // The server sends every session at the protocol's start rate until the receiver's
    // first report asks for less: a capped download runs no more than the cap holds.
    if (direction == NRX_DOWNLOAD && cap > 0)
        wanted = std::min(wanted,
                          std::max<uint64_t>(1, static_cast<uint64_t>(cap) / kProtocolStartRate));
    return static_cast<int>(wanted);
}

void SegmentScheduler::Loop(const std::function<void(NRXSegment_t*)>& move) {
    HTransferTask_t* task = record_->task;
    bool through = true;
    for (NRXSegment_t* segment : record_->file->SegmentList) {
        if (!segment) continue;
        bool empty, queued = false;
        {
            std::lock_guard<std::mutex> lock(task->lock);
            empty = task->segQueue.empty();
            for (const std::string& id : task->segQueue)
                queued = queued || id == segment->Segment_ID;
        }
        if (empty) {
            record_->SetFileState(kFileStopped);
            std::lock_guard<std::mutex> lock(runLock_);
            stopped_ = true;
            through = false;
            break;
        }
        if (!queued) {
            // A download stops at a segment the sender has not uploaded: what comes after
            // it waits for the sender too (an upload's segments may end out of order).
            if (record_->download && SegStateOf(segment) != kSegmentDone) {
                through = false;
                break;
            }
            continue;
        }
        if (!WaitForPlace() || !Prepare(segment)) {
            through = false;
            break;
        }
        Launch(segment, move);
    }
    if (aborting_) through = false;
    WaitForSegments();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    if (afterStop_) afterStop_();
    if (through && !aborting_) stopped_ = stopped_ || lastEmpty_;
}

bool SegmentScheduler::WaitForPlace() {
    std::unique_lock<std::mutex> lock(runLock_);
    for (;;) {
        if (aborting_ || stopped_) return false;
        if (inFlight_ == 0) return true;
        if (!flowing_) flowing_ = AnyUnderWay();
        if (flowing_ && (inFlight_ < atOnce_ || inFlight_ < atOnce_ + Tailing())) return true;
        // Polled until a session is under way and, for uploads, while sessions may reach
        // their tails; otherwise every change notifies.
        const int pause = !flowing_ ? 2 : record_->download || !pool_ ? 50 : 10;
        placeFreed_.wait_for(lock, std::chrono::milliseconds(pause));
        TickPool(&lock);
    }
}

int SegmentScheduler::Tailing() {
    if (record_->download || !pool_) return 0;
    int tailing = 0;
    std::lock_guard<std::mutex> lock(record_->task->lock);
    for (const SegmentSession* session : record_->task->sessions) {
        if (!session->running || !session->dataOpen.load(std::memory_order_acquire)) continue;
        TransferStat stat{};
        if (zelt_getOpt(session->handle, ZELT_OPT_STAT, &stat, sizeof stat) == 0 &&
            stat.wireBytes >= static_cast<int64_t>(session->segment->SegSize))
            ++tailing;
    }
    return std::min(tailing, atOnce_);
}

void SegmentScheduler::WaitForSegments() {
    if (!pool_) return;
    std::unique_lock<std::mutex> lock(runLock_);
    while (inFlight_ > 0) {
        placeFreed_.wait_for(lock, kTickPause);
        TickPool(&lock);
    }
}

void SegmentScheduler::TickPool(std::unique_lock<std::mutex>* lock) {
    if (!pool_) return;
    lock->unlock();
    pool_->Tick(record_->engine->UserCap());
    lock->lock();
}

bool SegmentScheduler::AnyUnderWay() {
    std::lock_guard<std::mutex> lock(record_->task->lock);
    for (const SegmentSession* session : record_->task->sessions)
        if (session->running && session->dataOpen.load(std::memory_order_acquire)) return true;
    return false;
}

void SegmentScheduler::Launch(NRXSegment_t* segment,
                              const std::function<void(NRXSegment_t*)>& move) {
    {
        std::lock_guard<std::mutex> lock(runLock_);
        ++inFlight_;
        moving_.insert(segment);
    }
    try {
        threads_.emplace_back([this, segment, &move] { Move(segment, move); });
    } catch (const std::system_error&) {
        Move(segment, move);  // no thread to be had: this one moves it
    }
}

void SegmentScheduler::Move(NRXSegment_t* segment, const std::function<void(NRXSegment_t*)>& move) {
    move(segment);
    {
        std::lock_guard<std::mutex> lock(runLock_);
        --inFlight_;
        moving_.erase(segment);
    }
    placeFreed_.notify_all();
}

void SegmentScheduler::Fail(int code, int32_t index, std::function<void()> effect) {
    {
        std::lock_guard<std::mutex> lock(runLock_);
        if (result_ == NRX_OK) {
            result_ = code;
            afterStop_ = std::move(effect);
        }
    }
    StopRunning(index);
}

void SegmentScheduler::StopRunning(int32_t index) {
    aborting_ = true;
    placeFreed_.notify_all();
    std::lock_guard<std::mutex> lock(record_->task->lock);
    for (SegmentSession* session : record_->task->sessions)
        if (session->running && session->segment->SegIndex > index)
            zelt_stopPutFile(session->handle);
}

void SegmentScheduler::Damaged(const NRXSegment_t* segment, const char* what) {
    NRXLOG_ERROR("file: %s-%s segment: %s %s", record_->Id(), record_->Shown(),
                 segment->Segment_ID.c_str(), what);
    Fail(NRX_E_TEMP_DAMAGED, kEverySegment, [this] {
        record_->ForgetData();
        record_->SetAllSegStates(kSegmentRedo);
    });
}

bool SegmentScheduler::Refused(int error, const char* what) {
    NRXLOG_ERROR("file: %s-%s %s: %s", record_->Id(), record_->Shown(), what, std::strerror(error));
    Fail(NRX_E_WRITE_REFUSED, kEverySegment);
    return false;
}

bool SegmentScheduler::SourceHolds() {
    const HTransferTask_t* task = record_->task;
    if (record_->download || !task->source.known) return true;
    const int change = SourceChange(task->localPath, task->source);
    if (change == NRX_OK) return true;
    NRXLOG_ERROR("file: %s-%s changed since it was added", record_->Id(), record_->Shown());
    Fail(change, kEverySegment);
    return false;
}

void SegmentScheduler::Through(bool queueEmpty) {
    std::lock_guard<std::mutex> lock(runLock_);
    lastEmpty_ = queueEmpty;
    flowing_ = true;
}

void SegmentScheduler::Interrupted(bool queueEmpty) {
    std::lock_guard<std::mutex> lock(runLock_);
    stopped_ = stopped_ || queueEmpty;
}

bool SegmentScheduler::Prepare(NRXSegment_t* segment) {
    std::set<const NRXSegment_t*> moving;
    {
        // A segment leaves moving_ only after it ended the run or got through, so a lower
        // one missing here is done, or the run is ending.
        std::lock_guard<std::mutex> lock(runLock_);
        if (stopped_ || aborting_) return false;
        moving = moving_;
    }
    if (!SourceHolds()) return false;
    const bool download = record_->download;
    const bool lowest = segment->Segment_ID == record_->Lowest();
    if (download && partial_->IsOpen() && !partial_->Named()) {
        Damaged(segment, "partial file changed");
        return false;
    }
    if (download && !partial_->IsOpen() && !partial_->Exists()) {
        if (!lowest) {
            Damaged(segment);
            return false;
        }
        // A resume file that stays would have its segment resumed over data that is gone.
        if (!record_->ForgetData()) return Refused(errno, "resume files cannot be forgotten");
    }
    const NRXSegment_t* firstUndone = nullptr;
    bool jump = false;
    for (const NRXSegment_t* s : record_->file->SegmentList) {
        if (!s || SegStateOf(s) == kSegmentDone) continue;
        if (!firstUndone) firstUndone = s;
        if (s->SegIndex < segment->SegIndex && moving.count(s) == 0) jump = true;
    }
    if (jump) {
        std::function<void()> redo;
        if (download) {
            const int32_t from = firstUndone->SegIndex;
            redo = [this, from] {
                for (NRXSegment_t* s : record_->file->SegmentList)
                    if (s && s->SegIndex >= from) SetSegState(s, kSegmentRedo);
            };
        }
        NRXLOG_ERROR("file: %s-%s segment: %s %s jump", record_->Id(), record_->Shown(),
                     segment->Segment_ID.c_str(), record_->word);
        Fail(NRX_E_SEGMENT_ORDER, kEverySegment, std::move(redo));
        return false;
    }
    return !download || partial_->IsOpen() || OpenPartial(segment);
}

bool SegmentScheduler::OpenPartial(const NRXSegment_t* segment) {
    int error = 0;
    switch (partial_->Open(&error)) {
        case RunPartial::Opened::kYes:
            return true;
        case RunPartial::Opened::kNoFolder:
            return Refused(error, "its folder cannot be made");
        case RunPartial::Opened::kRefused:
            return Refused(error, "allocate failed");
        case RunPartial::Opened::kLink:
            Damaged(segment, "partial file replaced by a link");
            return false;
        case RunPartial::Opened::kChanged:
            Damaged(segment, "partial file changed");
            return false;
        case RunPartial::Opened::kFailed:
            break;
    }
    NRXLOG_ERROR("file: %s-%s allocate failed: %s", record_->Id(), record_->Shown(),
                 std::strerror(error));
    Fail(NRX_E_TEMP_FILE, kEverySegment, [this] { record_->SetAllSegStates(kSegmentRedo); });
    return false;
}

}  // namespace Norix
