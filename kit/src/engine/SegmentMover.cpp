#include "engine/SegmentMover.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <thread>

#include "base/KitLog.h"
#include "engine/SegmentDigest.h"
#include "engine/TransferIO.h"
#include "filemem/RecordStates.h"
#include "rate/TransferRate.h"
#include "rest/SegmentStates.h"
#include "zelt/zelt_error.h"

namespace Norix {
namespace {

// Retries of one segment within one run.
constexpr int kRetryBudget = 10;
// Option 11 of a sending UDP session: its read-ahead holds block size x 96 x this (992-byte
// blocks: three of 254 KB, about the largest read-ahead read each).
constexpr int32_t kUploadBufferBlocks = 8;

// A step of the upload worker, for the library log only: the caller's console is its own.
void Announce(const char* text) {
    NRXLOG_DEBUG("%s", text);
}

// A failure whose cause the kit cannot tell: a time-out, an answer out of turn, a socket
// that failed. All but a bad argument of the kit's own.
bool Unnamed(int32_t rc) {
    return zelt_error_is_final(rc) && rc != ZELT_E_BAD_ARG;
}

// Counts one more attempt at the segment unless its retries are spent: kRetryBudget each,
// so that a stall that fails every running session at once costs each of them one rather
// than the whole run all of them.
bool RetryLeft(SegmentSession* session) {
    if (session->retries >= kRetryBudget) return false;
    ++session->retries;
    return true;
}

}  // namespace

void SegmentMover::MoveSegment(NRXSegment_t* segment) {
    SegmentSession session;
    session.task = record_->task;
    session.segment = segment;
    if (record_->download) {
        std::shared_lock<std::shared_mutex> lock(segment->Lock);
        session.written = std::make_unique<SegmentCrcBuilder>(segment->SegSize, segment->Received);
    }
    while (Move(&session) == Step::Again) {
    }
}

int32_t SegmentMover::SessionCap() const {
    const HTransferTask_t* task = record_->task;
    if (task->maxBitrate == 0) return 0;
    return ZeltRateOption(static_cast<uint64_t>(task->maxBitrate) /
                          static_cast<uint64_t>(std::max(scheduler_->Sharers(), 1)));
}

int32_t SegmentMover::SetUp(SegmentSession* session) {
    const HTransferTask_t* task = record_->task;
    const NRXFile_t* file = record_->file;
    ZeltHandle* handle = session->handle;
    int32_t rc = 0;
    const bool udp = task->backend == ZELT_BACKEND_UDP;
    if (udp) rc = zelt_registNotifier(handle, Zelt_EventCallback, record_->engine);
    const ZeltIOCallbacks callbacks = TransferCallbacks(session, record_->Direction());
    if (rc == 0) rc = zelt_setCallbacks(handle, &callbacks);
    const int32_t encryption = file->EncryptionType;
    const int32_t mtu = file->MtuSize;
    if (rc == 0) rc = zelt_setOpt(handle, ZELT_OPT_ENCRYPTION, &encryption, sizeof encryption);
    // UDP maps every MTU, 0 or less included, to a block size; a WebSocket server refuses
    // the handshake of a client MTU of 0 or less, so a file recorded without one leaves
    // that backend its own.
    if (rc == 0 && (udp || mtu > 0)) rc = zelt_setOpt(handle, ZELT_OPT_MTU, &mtu, sizeof mtu);
    // No cap announced: the protocol keeps its own limit.
    const int32_t cap = udp ? 0 : SessionCap();
    if (rc == 0 && cap != 0) rc = zelt_setOpt(handle, ZELT_OPT_MAX_BITRATE, &cap, sizeof cap);
    // No idle waits on our side: the first block goes out at once, and a receiving client
    // acknowledges the last block when it arrives.
    const int32_t prompt = 1;
    if (rc == 0 && udp) rc = zelt_setOpt(handle, ZELT_OPT_PROMPT, &prompt, sizeof prompt);
    // A sending session reads ahead three blocks of a quarter MB, each filled by one read of
    // the file and holding several of the sender's batches. Many sessions run at once (a
    // package of many files), and each session's blocks stay resident while it runs: three
    // of 1 MB each cost the program some 40 MB at its peak.
    const int32_t readAhead = kUploadBufferBlocks;
    if (rc == 0 && udp && !record_->download)
        rc = zelt_setOpt(handle, ZELT_OPT_BUFFER_BLOCKS, &readAhead, sizeof readAhead);
    const ZeltAuthData auth = SegmentAuthData(session->segment->Segment_ID, task->salt);
    if (rc == 0) rc = zelt_setOpt(handle, ZELT_OPT_AUTH_DATA, &auth, sizeof auth);
    // Last, as only a session that will run may take a share.
    if (rc == 0 && pool_) {
        rc = pool_->Join(handle, record_->engine->UserCap(), task->serverCap,
                         static_cast<int64_t>(session->segment->SegSize));
        session->pooled = rc == 0;
    }
    return rc;
}

void SegmentMover::Attach(SegmentSession* session, ZeltHandle* handle) {
    HTransferTask_t* task = record_->task;
    std::lock_guard<std::mutex> lock(task->lock);
    session->handle = handle;
    if (handle) {
        // A new attempt's handle: its figures settle in its own handshake.
        session->dataOpen.store(false, std::memory_order_release);
        task->sessions.push_back(session);
    } else {
        session->running = false;
        task->sessions.remove(session);
    }
}

bool SegmentMover::Open(SegmentSession* session) {
    const bool download = record_->download;
    ZeltHandle* handle = zelt_open(ZELT_ROLE_CLIENT, record_->task->backend);
    if (!download) Announce("up zelt_open");
    if (!handle) {
        if (!download) Announce("up zelt_open failed*******************************");
        return false;
    }
    Attach(session, handle);
    if (SetUp(session) != 0) {
        if (!download)
            Announce("up authentication_segment_upload failed***********************************");
        Attach(session, nullptr);
        zelt_close(handle);
        return false;
    }
    return true;
}

bool SegmentMover::BeforeTransfer(SegmentSession* session) {
    record_->AttemptBegins();
    SetSegState(session->segment, kSegmentMoving);
    std::lock_guard<std::mutex> lock(record_->task->lock);
    if (record_->task->segQueue.empty() || scheduler_->Aborting()) return false;
    session->running = true;
    return true;
}

int32_t SegmentMover::Transfer(const SegmentSession* session) {
    const HTransferTask_t* task = record_->task;
    const NRXFile_t* file = record_->file;
    ZeltHandle* handle = session->handle;
    const NRXSegment_t* segment = session->segment;
    const char* seg = segment->Segment_ID.c_str();
    const uint16_t port = static_cast<uint16_t>(task->port);
    int32_t rc;
    if (record_->download) {
        NRXLOG_DEBUG(
            "zelt get seg: %s begin, host=%s port=%d segID=%s encryptionType=%d "
            "mtuSize=%d max_bitrate=%d",
            seg, task->host.c_str(), task->port, seg, file->EncryptionType, file->MtuSize,
            task->maxBitrate);
        rc = zelt_getFile(handle, task->host.c_str(), port, seg);
        NRXLOG(rc == 0 ? LOG_DEBUG : LOG_ERROR, "zelt get seg: %s end, err: %d", seg, rc);
    } else {
        NRXLOG_DEBUG(
            "zelt put seg: %s begin, host=%s port=%d segID=%s segSize=%llu "
            "encryptionType=%d mtuSize=%d max_bitrate=%d",
            seg, task->host.c_str(), task->port, seg,
            static_cast<unsigned long long>(segment->SegSize), file->EncryptionType, file->MtuSize,
            task->maxBitrate);
        rc = zelt_putFile(handle, task->host.c_str(), port, seg, nullptr,
                          static_cast<int64_t>(segment->SegSize));
        NRXLOG(rc == 0 ? LOG_DEBUG : LOG_ERROR, "zelt put seg: %s end, err: %d", seg, rc);
    }
    return rc;
}

TransferStat SegmentMover::Close(SegmentSession* session) {
    ZeltHandle* handle = session->handle;
    TransferStat stat{};
    zelt_getOpt(handle, ZELT_OPT_STAT, &stat, sizeof stat);
    if (session->pooled) pool_->Leave(handle);
    session->pooled = false;
    Attach(session, nullptr);
    zelt_close(handle);
    return stat;
}

SegmentMover::ServerWord SegmentMover::AskServer(const NRXSegment_t* segment) {
    CUtilTransfer* engine = record_->engine;
    NRXSegmentList states;
    int rc = NRX_E_PART_MISSING;
    engine->WithSessionParts([&] {
        rc = AskSenderSegments(engine->handle_->restSession.get(), record_->Direction(),
                               record_->FileId(), &states);
    });
    ServerWord word;
    word.answered = rc == 0;
    word.uploaded = rc == 0 && ParseSegmentState(states, segment->Segment_ID) == kSegmentDone;
    DestroySegmentList(states);
    return word;
}

SegmentMover::Step SegmentMover::Again() const {
    std::this_thread::sleep_for(record_->engine->retryPause_);
    return Step::Again;
}

SegmentMover::Step SegmentMover::SetUpFailed(SegmentSession* session) {
    const NRXSegment_t* segment = session->segment;
    const char* seg = segment->Segment_ID.c_str();
    bool queueEmpty;
    {
        std::lock_guard<std::mutex> lock(record_->task->lock);
        queueEmpty = record_->task->segQueue.empty();
    }
    if (queueEmpty || scheduler_->Aborting()) {
        NRXLOG_ERROR("file: %s-%s segment: %s connect zelt failed", record_->Id(), record_->Shown(),
                     seg);
        scheduler_->Interrupted(queueEmpty);
        return Step::Leave;
    }
    const int attempt = session->retries;
    if (!RetryLeft(session)) {
        NRXLOG_ERROR("file: %s-%s segment: %s connect zelt failed", record_->Id(), record_->Shown(),
                     seg);
        scheduler_->Fail(NRX_E_PROTOCOL_SETUP, segment->SegIndex);
        return Step::Leave;
    }
    NRXLOG_ERROR("file: %s-%s segment: %s connect zelt failed, retrying %d..", record_->Id(),
                 record_->Shown(), seg, attempt);
    return Again();
}

SegmentMover::Step SegmentMover::Move(SegmentSession* session) {
    const bool download = record_->download;
    const char* id = record_->Id();
    const char* shown = record_->Shown();
    const char* word = record_->word;
    NRXSegment_t* segment = session->segment;
    const char* seg = segment->Segment_ID.c_str();
    if (!Open(session)) return SetUpFailed(session);
    int32_t rc = BeforeTransfer(session) ? Transfer(session) : ZELT_E_STOPPED;
    const TransferStat stat = Close(session);
    // An upload refused as complete, and a failure the kit cannot tell the cause of, ask
    // the server. A segment it lists as uploaded is done, not failed: an earlier client's
    // last blocks completed it after this run was granted it (that client cut off with
    // them under way), or this session missed its end; verification still checks the
    // whole file against the server's record. An answer also tells that the server is
    // there for the segment to go again.
    ServerWord answer;
    if ((rc == ZELT_E_PEER_ACCESS && !download) || Unnamed(rc)) answer = AskServer(segment);
    if (rc != 0 && !download && answer.uploaded) {
        NRXLOG_INFO("file: %s-%s segment: %s is uploaded already", id, shown, seg);
        rc = 0;
    }
    // Segments run side by side: the temporary file may have gone away under this one, or
    // its name come to name another file, before its data file was closed. Its data is
    // nowhere the kit will find it, so it is not done.
    const bool lost = rc == 0 && download && !partial_->Named();
    if (lost) rc = ZELT_E_FILE_ACCESS;
    if (download && rc == 0)
        record_->TakeDigest(session);
    else if (download)
        record_->KeepPieces(session);
    const bool queueEmpty = record_->Settle(session, rc, stat, partial_);
    if (lost) {
        scheduler_->Damaged(segment, "partial file changed");
        return Step::Leave;
    }
    // Retries would fail alike until the user makes room: the run ends, and what is
    // written stays for a later start.
    const int refused = session->writeRefused.load(std::memory_order_acquire);
    if (download && rc != 0 && refused != 0) {
        NRXLOG_ERROR("file: %s-%s segment: %s cannot be written: %s (%d)", id, shown, seg,
                     std::strerror(refused), rc);
        scheduler_->Fail(NRX_E_WRITE_REFUSED, segment->SegIndex);
        return Step::Leave;
    }

    if (rc == 0) {
        NRXLOG_INFO("file: %s-%s segment: %s %s success", id, shown, seg, word);
        scheduler_->Through(queueEmpty);
        return Step::Next;
    }
    if (queueEmpty) {
        NRXLOG_INFO("file: %s-%s segment: %s %s interrupt", id, shown, seg, word);
        scheduler_->Interrupted(true);
        return Step::Leave;
    }
    // Another segment ended the run and stopped this one.
    if (scheduler_->Aborting() || !scheduler_->SourceHolds()) return Step::Leave;
    // What the kit cannot tell the cause of goes again while its server answers for the
    // file: under a heavy load a session can miss its peer's datagrams for seconds.
    const bool retriable = !zelt_error_is_final(rc) || (Unnamed(rc) && answer.answered);
    const int attempt = session->retries;
    if (!retriable || !RetryLeft(session)) {
        NRXLOG_ERROR("file: %s-%s segment: %s %s exception: %d", id, shown, seg, word, rc);
        scheduler_->Fail(
            zelt_error_is_final(rc) || rc == ZELT_E_STOPPED ? NRX_E_PROTOCOL_FINAL : rc,
            segment->SegIndex);
        return Step::Leave;
    }
    if (zelt_error_is_final(rc))
        NRXLOG_ERROR(
            "file: %s-%s segment: %s %s exception: %d while the server answers, "
            "retrying %d..",
            id, shown, seg, word, rc, attempt);
    else if (download)
        NRXLOG_ERROR("file: %s-%s segment: %s download exception: %d, retrying %d..", id, shown,
                     seg, rc, attempt);
    return Again();
}

}  // namespace Norix
