#include "engine/RunRecord.h"

#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/KitLog.h"
#include "compat/ostime.h"
#include "engine/RunPartial.h"
#include "filemem/RecordStates.h"
#include "store/CCacheManage.h"
#include "store/CSqlOperator.h"
#include "verify/VerifyFiles.h"

namespace Norix {
namespace {

int64_t NowSeconds() {
    struct timeval now {};
    time_now(&now);
    return time_valuesec(now);
}

}  // namespace

RunRecord::RunRecord(CUtilTransfer* engine, HTransferTask_t* task)
    : engine(engine),
      task(task),
      file(task->file),
      download(engine->direction_ == NRX_DOWNLOAD),
      word(download ? "download" : "upload") {}

bool RunRecord::TakeUp() {
    std::string highest;
    std::shared_lock<std::shared_mutex> lock(file->Lock);
    fileId_ = file->File_ID;
    pkgId_ = file->Pkg_ID;
    projectId_ = file->Project_ID;
    shown_ = download ? file->FilePath + (file->FileType == kFileTypeRegular ? file->FileName : "")
                      : file->FilePath_Abs;
    return GetMaxMinSegmentID(file->SegmentList, &lowest_, &highest);
}

bool RunRecord::GetMaxMinSegmentID(const NRXSegmentList& segments, std::string* lowest,
                                   std::string* highest) {
    const NRXSegment_t* low = nullptr;
    const NRXSegment_t* high = nullptr;
    for (const NRXSegment_t* segment : segments) {
        if (!segment) continue;
        if (!low || segment->SegIndex < low->SegIndex) low = segment;
        if (!high || segment->SegIndex >= high->SegIndex) high = segment;
    }
    if (!low) return false;
    if (lowest) *lowest = low->Segment_ID;
    if (highest) *highest = high->Segment_ID;
    return true;
}

void RunRecord::Event(int event, int code) {
    engine->EventTransfer(event, code, fileId_, pkgId_, projectId_);
}

void RunRecord::Persist() {
    engine->WithSessionParts(
        [&] { engine->handle_->store->PersistentFileInfo(Direction(), file); });
}

void RunRecord::PersistSegment(const NRXSegment_t* segment) {
    engine->WithSessionParts(
        [&] { engine->handle_->store->PersistentSegmentInfo(Direction(), file, segment); });
}

void RunRecord::Unload() {
    engine->WithSessionParts([&] { engine->handle_->cache->UnloadFile(Direction(), fileId_); });
}

void RunRecord::SetFileState(int state) {
    std::unique_lock<std::shared_mutex> lock(file->Lock);
    file->FileState = state;
}

void RunRecord::SetAllSegStates(int state) {
    for (NRXSegment_t* segment : file->SegmentList)
        if (segment) SetSegState(segment, state);
}

bool RunRecord::AllDone() const {
    for (const NRXSegment_t* s : file->SegmentList)
        if (s && SegStateOf(s) != kSegmentDone) return false;
    return true;
}

bool RunRecord::ForgetData() {
    for (NRXSegment_t* s : file->SegmentList)
        if (s && !ForgetResumeFile(task->resumeDir, s)) return false;
    return true;
}

void RunRecord::MarkDone() {
    std::lock_guard<std::mutex> lock(task->lock);
    task->file = nullptr;
    task->done = true;
    task->ended.notify_all();
}

void RunRecord::End(int event, int code) {
    MarkDone();
    Unload();
    engine->CloseTransferTask(task);
    Event(event, code);
}

void RunRecord::AttemptBegins() {
    const int64_t now = NowSeconds();
    std::unique_lock<std::shared_mutex> lock(file->Lock);
    times_.AttemptBegins(file, now);
}

void RunRecord::TakeDigest(SegmentSession* session) {
    uint32_t crc = 0;
    const bool whole = session->written->Finish(&crc);
    if (!whole)
        NRXLOG_WARNING("file: %s-%s segment: %s has bytes without a digest", Id(), Shown(),
                       session->segment->Segment_ID.c_str());
    std::unique_lock<std::shared_mutex> lock(session->segment->Lock);
    session->segment->SegDigest = whole ? static_cast<int64_t>(crc) : -1;
    session->segment->Received.clear();
}

void RunRecord::KeepPieces(SegmentSession* session) {
    std::vector<SegmentPiece> pieces = session->written->Pieces();
    std::unique_lock<std::shared_mutex> lock(session->segment->Lock);
    session->segment->Received = std::move(pieces);
}

bool RunRecord::Settle(SegmentSession* session, int32_t rc, const TransferStat& stat,
                       RunPartial* partial) {
    std::lock_guard<std::mutex> settling(settleLock_);
    NRXSegment_t* segment = session->segment;
    uint64_t partialBytes = 0;
    if (rc != 0 && stat.bytesDone >= 0 && static_cast<uint64_t>(stat.bytesDone) <= segment->SegSize)
        partialBytes = static_cast<uint64_t>(stat.bytesDone);
    SetSegState(segment, rc == 0 ? kSegmentDone : kSegmentRedo);
    uint64_t finished = 0;
    for (const NRXSegment_t* s : file->SegmentList)
        if (s && SegStateOf(s) == kSegmentDone) finished += s->SegSize;
    const bool allDone = rc == 0 && AllDone();
    const int64_t now = NowSeconds();
    partial->KeepIdentity();
    bool queueEmpty;
    {
        std::lock_guard<std::mutex> lock(task->lock);
        queueEmpty = task->segQueue.empty();
        std::unique_lock<std::shared_mutex> fileLock(file->Lock);
        // A run that fails is marked stopped once its last segment has ended (the run's
        // end): until then the others' progress counts.
        if (allDone) {
            file->FinishTime = now;
            file->FileState = kFileTransferred;
            if (download) file->FilePath_Abs = task->localPath;
        } else if (queueEmpty) {
            file->FileState = kFileStopped;
        }
        times_.AttemptEnds(file, now);
        file->FinishSize = finished;
        file->TotalBytes = partialBytes;
    }
    // A download's segment not through is stored too: its resume file counts what it
    // wrote, and the pieces kept with it are their digests.
    if (rc == 0 || download) PersistSegment(segment);
    return queueEmpty;
}

}  // namespace Norix
