// The upload and download workers: one built task run to its end, segment after segment,
// each segment as one zelt transfer on a protocol handle of its own.
#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <thread>

#include "CUtilTransfer.h"
#include "KitLog.h"
#include "RecordStates.h"
#include "SegmentDigest.h"
#include "TransferIO.h"
#include "compat/file.h"
#include "compat/ostime.h"

namespace Norix {

namespace {

constexpr int kRetryBudget = 10;

// Errors that end a task at once: bad argument, socket failure, stale acknowledgement,
// malformed handshake, -489 and time-out.
bool IsFinalError(int32_t rc) {
    switch (rc) {
        case ZELT_E_BAD_ARG:
        case ZELT_E_SOCKET:
        case ZELT_E_STALE_ACK:
        case ZELT_E_HANDSHAKE:
        case -489:
        case ZELT_E_TIMEOUT:
            return true;
        default:
            return false;
    }
}

int64_t NowSeconds() {
    struct timeval now {};
    time_now(&now);
    return time_valuesec(now);
}

// Console line of the upload worker, mirrored into the library log.
void Announce(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
    NRXLOG_DEBUG("%s", text);
}

}  // namespace

// One run of one task; lives on the worker's stack.
class SegmentRun {
public:
    SegmentRun(CUtilTransfer* engine, HTransferTask_t* task)
        : engine_(engine),
          task_(task),
          file_(task->file),
          download_(engine->direction_ == NRX_DOWNLOAD),
          word_(download_ ? "download" : "upload") {}

    int Run() {
        if (!Begin()) return NRX_OK;
        Loop();
        return Finish();
    }

private:
    int StartEvent() const { return download_ ? NRXEVT_DOWNLOAD_START : NRXEVT_UPLOAD_START; }
    int StopEvent() const { return download_ ? NRXEVT_DOWNLOAD_STOP : NRXEVT_UPLOAD_STOP; }
    int DoneEvent() const { return download_ ? NRXEVT_DOWNLOAD_RECEIVED : NRXEVT_UPLOAD_SENT; }
    int Direction() const { return engine_->direction_; }
    const char* Id() const { return fileId_.c_str(); }
    const char* Shown() const { return shown_.c_str(); }

    void Event(int event, int code) {
        engine_->EventTransfer(event, code, fileId_, pkgId_, projectId_);
    }
    void Persist() { engine_->handle_->store->PersistentFileInfo(Direction(), file_); }
    // A segment that is through is stored at once: a run cut off by a crash then keeps
    // it. Its data file is closed by now.
    void PersistSegment(const NRXSegment_t* segment) {
        engine_->handle_->store->PersistentSegmentInfo(Direction(), file_, segment);
    }
    void Unload() { engine_->handle_->cache->UnloadFile(Direction(), fileId_); }
    void SetFileState(int state) {
        std::unique_lock<std::shared_mutex> lock(file_->Lock);
        file_->FileState = state;
    }
    void SetAllSegStates(int state) {
        for (NRXSegment_t* segment : file_->SegmentList)
            if (segment) SetSegState(segment, state);
    }
    bool TempExists() const { return file_access(TempPath(task_).c_str()) == 0; }

    // Releases a waiting stopper: the protocol handle is closed and the record stored.
    // The task lets go of the record here, since the unload that follows may free it
    // while the task is still listed for progress readers.
    void MarkDone() {
        std::lock_guard<std::mutex> lock(task_->lock);
        task_->file = nullptr;
        task_->curSegment = nullptr;
        task_->done = true;
        task_->ended.notify_all();
    }

    // Ends the run and gives back the task's reference to the record (verification takes
    // up its own); the record is unloaded before the task leaves the list, so that no new
    // build of the file can take up the record in between.
    void End(int event, int code) {
        MarkDone();
        Unload();
        engine_->CloseTransferTask(task_);
        Event(event, code);
    }

    bool Begin() {
        bool empty;
        {
            std::lock_guard<std::mutex> lock(task_->lock);
            empty = task_->segQueue.empty();
        }
        bool haveSegments;
        {
            std::shared_lock<std::shared_mutex> lock(file_->Lock);
            fileId_ = file_->File_ID;
            pkgId_ = file_->Pkg_ID;
            projectId_ = file_->Project_ID;
            shown_ = download_ ? file_->FilePath + (file_->FileType == 1 ? file_->FileName : "")
                               : file_->FilePath_Abs;
            haveSegments =
                CUtilTransfer::GetMaxMinSegmentID(file_->SegmentList, &lowest_, &highest_);
        }
        if (empty || !haveSegments) {
            End(StopEvent(), 0);
            return false;
        }
        int state;
        {
            std::unique_lock<std::shared_mutex> lock(file_->Lock);
            state = file_->FileState;
            if (state != kFileTransferred && state != kFileFinished) {
                file_->FileState = kFileTransferring;
                if (download_) file_->FilePath_Abs = task_->localPath;
            }
        }
        if (state == kFileTransferred || state == kFileFinished) {
            End(DoneEvent(), 0);
            if (state == kFileTransferred) engine_->PushVerify(fileId_);
            return false;
        }
        Persist();
        Event(StartEvent(), 0);
        return true;
    }

    enum class Step { Next, Again, Leave };

    void Loop() {
        const NRXSegmentList& list = file_->SegmentList;
        bool lastEmpty = false;
        size_t i = 0;
        while (i < list.size()) {
            NRXSegment_t* segment = list[i];
            if (!segment) {
                ++i;
                continue;
            }
            bool empty, queued = false;
            {
                std::lock_guard<std::mutex> lock(task_->lock);
                empty = task_->segQueue.empty();
                for (const std::string& id : task_->segQueue)
                    queued = queued || id == segment->Segment_ID;
            }
            if (empty) {
                SetFileState(kFileStopped);
                stopped_ = true;
                return;
            }
            if (!queued) {
                lastEmpty = false;
                ++i;
                continue;
            }
            if (!Prepare(segment)) return;
            const Step step = Move(segment, &lastEmpty);
            if (step == Step::Leave) return;
            if (step == Step::Next) ++i;
        }
        stopped_ = lastEmpty;
    }

    // Checks before a segment moves; false with result_ set when the run must end.
    bool Prepare(NRXSegment_t* segment) {
        const bool lowest = segment->Segment_ID == lowest_;
        if (download_ && !TempExists()) {
            // The data so far is gone: no resume file may claim otherwise.
            for (const NRXSegment_t* s : file_->SegmentList)
                if (s) file_remove(SegmentResumePath(task_->resumeDir, s->Segment_ID).c_str());
            if (!lowest) {
                SetAllSegStates(kSegmentRedo);
                NRXLOG_ERROR("file: %s-%s segment: %s download damaged", Id(), Shown(),
                             segment->Segment_ID.c_str());
                result_ = NRX_E_TEMP_DAMAGED;
                return false;
            }
        }
        const NRXSegment_t* firstUndone = nullptr;
        bool jump = false;
        for (const NRXSegment_t* s : file_->SegmentList) {
            if (!s || SegStateOf(s) == kSegmentDone) continue;
            if (!firstUndone) firstUndone = s;
            if (s->SegIndex < segment->SegIndex) jump = true;
        }
        if (jump) {
            if (download_) {
                for (NRXSegment_t* s : file_->SegmentList)
                    if (s && s->SegIndex >= firstUndone->SegIndex) SetSegState(s, kSegmentRedo);
            }
            NRXLOG_ERROR("file: %s-%s segment: %s %s jump", Id(), Shown(),
                         segment->Segment_ID.c_str(), word_);
            result_ = NRX_E_SEGMENT_ORDER;
            return false;
        }
        if (download_ && lowest && !TempExists()) {
            if (folder_access(task_->resumeDir.c_str()) != 0)
                folder_touch(task_->resumeDir.c_str(), 0755);
            if (file_allocate(TempPath(task_).c_str(), file_->FileMode, 0, file_->FileSize) == -1) {
                SetAllSegStates(kSegmentRedo);
                NRXLOG_ERROR("file: %s-%s allocate failed", Id(), Shown());
                result_ = NRX_E_TEMP_FILE;
                return false;
            }
        }
        return true;
    }

    // Option values and callbacks for one segment; 0 or the first failing call's result.
    int32_t SetUp(ZeltHandle* handle, const NRXSegment_t* segment) {
        int32_t rc = 0;
        if (task_->backend == ZELT_BACKEND_UDP)
            rc = zelt_registNotifier(handle, Zelt_EventCallback, nullptr);
        const ZeltIOCallbacks callbacks = TransferCallbacks(task_, Direction());
        if (rc == 0) rc = zelt_setCallbacks(handle, &callbacks);
        const int32_t encryption = file_->EncryptionType;
        const int32_t mtu = file_->MtuSize;
        if (rc == 0) rc = zelt_setOpt(handle, ZELT_OPT_ENCRYPTION, &encryption, sizeof encryption);
        // A file recorded without a block size leaves the protocol its own: the WebSocket
        // backend refuses an MTU of 0.
        if (rc == 0 && mtu > 0) rc = zelt_setOpt(handle, ZELT_OPT_MTU, &mtu, sizeof mtu);
        // No cap announced: the protocol keeps its own limit.
        if (rc == 0 && task_->maxBitrate != 0)
            rc = zelt_setOpt(handle, ZELT_OPT_MAX_BITRATE, &task_->maxBitrate,
                             sizeof task_->maxBitrate);
        const ZeltAuthData auth = SegmentAuthData(segment->Segment_ID, task_->salt);
        if (rc == 0) rc = zelt_setOpt(handle, ZELT_OPT_AUTH_DATA, &auth, sizeof auth);
        return rc;
    }

    void Attach(NRXSegment_t* segment, ZeltHandle* handle) {
        std::lock_guard<std::mutex> lock(task_->lock);
        task_->curSegment = segment;
        task_->zeltHandle = handle;
    }

    // Opens and sets up the segment's protocol handle; null with result_ 17 on failure.
    ZeltHandle* Open(NRXSegment_t* segment) {
        ZeltHandle* handle = zelt_open(ZELT_ROLE_CLIENT, task_->backend);
        if (!download_) Announce("up zelt_open");
        if (!handle) {
            if (!download_) Announce("up zelt_open failed*******************************");
            NRXLOG_ERROR("file: %s-%s segment: %s connect zelt failed", Id(), Shown(),
                         segment->Segment_ID.c_str());
            result_ = NRX_E_PROTOCOL_SETUP;
            return nullptr;
        }
        Attach(segment, handle);
        if (SetUp(handle, segment) != 0) {
            if (!download_)
                Announce(
                    "up authentication_segment_upload failed***********************************");
            zelt_close(handle);
            Attach(nullptr, nullptr);
            NRXLOG_ERROR("file: %s-%s segment: %s connect zelt failed", Id(), Shown(),
                         segment->Segment_ID.c_str());
            result_ = NRX_E_PROTOCOL_SETUP;
            return nullptr;
        }
        return handle;
    }

    // False when a stop came since the queue was looked at: the protocol call is not
    // started, since no stopper would wait for it.
    bool BeforeTransfer(NRXSegment_t* segment) {
        const int64_t now = NowSeconds();
        {
            std::unique_lock<std::shared_mutex> lock(file_->Lock);
            if (segment->Segment_ID == lowest_ && file_->StartTime == 0) file_->StartTime = now;
            // The time since the previous attempt ended counts as pause; a clock that went
            // back adds nothing.
            if (file_->LastTime != 0 && now > file_->LastTime)
                file_->TotalPauseTime += static_cast<uint64_t>(now - file_->LastTime);
        }
        SetSegState(segment, kSegmentMoving);
        std::lock_guard<std::mutex> lock(task_->lock);
        if (task_->segQueue.empty()) return false;
        task_->running = true;
        return true;
    }

    int32_t Transfer(ZeltHandle* handle, const NRXSegment_t* segment) {
        const char* seg = segment->Segment_ID.c_str();
        const uint16_t port = static_cast<uint16_t>(task_->port);
        int32_t rc;
        if (download_) {
            NRXLOG_DEBUG(
                "zelt get seg: %s begin, host=%s port=%d segID=%s encryptionType=%d "
                "mtuSize=%d max_bitrate=%d",
                seg, task_->host.c_str(), task_->port, seg, file_->EncryptionType, file_->MtuSize,
                task_->maxBitrate);
            rc = zelt_getFile(handle, task_->host.c_str(), port, seg);
            NRXLOG_ERROR("zelt get seg: %s end, err: %d", seg, rc);
        } else {
            NRXLOG_DEBUG(
                "zelt put seg: %s begin, host=%s port=%d segID=%s segSize=%llu "
                "encryptionType=%d mtuSize=%d max_bitrate=%d",
                seg, task_->host.c_str(), task_->port, seg,
                static_cast<unsigned long long>(segment->SegSize), file_->EncryptionType,
                file_->MtuSize, task_->maxBitrate);
            rc = zelt_putFile(handle, task_->host.c_str(), port, seg, nullptr,
                              static_cast<int64_t>(segment->SegSize));
            NRXLOG_ERROR("zelt put seg: %s end, err: %d", seg, rc);
        }
        return rc;
    }

    // Steps after the protocol call: segment state, record figures, handle closed. The
    // figures change together with the end of the protocol call, so that a progress query
    // sees either the running segment's bytes or the record that counts them, never
    // neither. The adapters need the current segment until the handle is closed.
    bool AfterTransfer(NRXSegment_t* segment, ZeltHandle* handle, int32_t rc) {
        uint64_t partial = 0;
        if (rc != 0) {
            TransferStat stat{};
            zelt_getOpt(handle, ZELT_OPT_STAT, &stat, sizeof stat);
            if (stat.bytesDone >= 0 && static_cast<uint64_t>(stat.bytesDone) <= segment->SegSize)
                partial = static_cast<uint64_t>(stat.bytesDone);
        }
        SetSegState(segment, rc == 0 ? kSegmentDone : kSegmentRedo);
        uint64_t finished = 0;
        for (const NRXSegment_t* s : file_->SegmentList)
            if (s && SegStateOf(s) == kSegmentDone) finished += s->SegSize;
        const int64_t now = NowSeconds();
        bool queueEmpty;
        {
            std::lock_guard<std::mutex> lock(task_->lock);
            task_->running = false;
            task_->zeltHandle = nullptr;
            queueEmpty = task_->segQueue.empty();
            std::unique_lock<std::shared_mutex> fileLock(file_->Lock);
            if (rc == 0 && segment->Segment_ID == highest_) {
                file_->FinishTime = now;
                file_->FileState = kFileTransferred;
                if (download_) file_->FilePath_Abs = task_->localPath;
            } else if (queueEmpty || (rc != 0 && task_->retryCount >= kRetryBudget)) {
                file_->FileState = kFileStopped;
            }
            file_->LastTime = now;
            file_->FinishSize = finished;
            file_->TotalBytes = partial;
        }
        zelt_close(handle);
        Attach(nullptr, nullptr);
        return queueEmpty;
    }

    // Steps 7 to 15 for one segment.
    Step Move(NRXSegment_t* segment, bool* lastEmpty) {
        const char* seg = segment->Segment_ID.c_str();
        ZeltHandle* handle = Open(segment);
        if (!handle) return Step::Leave;
        const int32_t rc = BeforeTransfer(segment) ? Transfer(handle, segment) : ZELT_E_STOPPED;
        const bool queueEmpty = AfterTransfer(segment, handle, rc);

        if (rc == 0) {
            PersistSegment(segment);
            NRXLOG_INFO("file: %s-%s segment: %s %s success", Id(), Shown(), seg, word_);
            *lastEmpty = queueEmpty;
            return Step::Next;
        }
        if (queueEmpty) {
            NRXLOG_INFO("file: %s-%s segment: %s %s interrupt", Id(), Shown(), seg, word_);
            stopped_ = true;
            return Step::Leave;
        }
        if (IsFinalError(rc) || task_->retryCount >= kRetryBudget) {
            NRXLOG_ERROR("file: %s-%s segment: %s %s exception: %d", Id(), Shown(), seg, word_, rc);
            result_ = IsFinalError(rc) || rc == ZELT_E_STOPPED ? NRX_E_PROTOCOL_FINAL : rc;
            return Step::Leave;
        }
        if (download_)
            NRXLOG_ERROR("file: %s-%s segment: %s download exception: %d, retrying %d..", Id(),
                         Shown(), seg, rc, task_->retryCount);
        ++task_->retryCount;
        std::this_thread::sleep_for(engine_->retryPause_);
        return Step::Again;
    }

    int Finish() {
        int state;
        {
            std::unique_lock<std::shared_mutex> lock(file_->Lock);
            if (file_->FileState == kFileTransferring) {
                file_->FileState = kFileStopped;
                // The queued segments are here, the rest is not uploaded yet.
                if (download_ && result_ == NRX_OK) result_ = NRX_E_SENDER_INCOMPLETE;
            }
            state = file_->FileState;
        }
        Persist();
        if (result_ != NRX_OK) {
            End(StopEvent(), result_);
        } else if (stopped_ || state != kFileTransferred) {
            End(StopEvent(), 0);
        } else {
            End(DoneEvent(), 0);
            engine_->PushVerify(fileId_);
        }
        return result_;
    }

    CUtilTransfer* engine_;
    HTransferTask_t* task_;
    NRXFile_t* file_;
    const bool download_;
    const char* word_;
    std::string fileId_, pkgId_, projectId_, shown_;
    std::string lowest_, highest_;
    int result_ = NRX_OK;
    bool stopped_ = false;
};

int CUtilTransfer::RunTask(HTransferTask_t* task) {
    SegmentRun run(this, task);
    const int result = run.Run();
    StopThread();
    return result;
}

}  // namespace Norix
