// The upload and download workers: one built task run to its end. Each segment is one
// zelt transfer on a protocol handle of its own; segments are handed out in the file's
// order, and once the first session is under way, the next ones start beside it, up to the
// engine's number at once (UDP upload sessions repeating their tails not counted), each
// on a thread of its own at its share of the rate: UDP sessions share one rate and cap
// with every session to the same server (RatePool), WebSocket ones the task's cap.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/KitLog.h"
#include "compat/file.h"
#include "compat/ostime.h"
#include "engine/CUtilTransfer.h"
#include "engine/RunTimes.h"
#include "engine/SegmentDigest.h"
#include "engine/TransferIO.h"
#include "filemem/RecordStates.h"
#include "rate/TransferRate.h"
#include "rest/SegmentStates.h"
#include "store/CCacheManage.h"
#include "store/CSqlOperator.h"
#include "verify/VerifyFiles.h"
#include "zelt/zelt_error.h"

namespace Norix {

namespace {

// Retries of one segment within one run.
constexpr int kRetryBudget = 10;
// Option 11 of a sending UDP session: its read-ahead holds block size x 96 x this.
constexpr int32_t kUploadBufferBlocks = 32;
// How often a worker whose segments all run ticks the rate pool (a window is 200 ms, a
// start-up round a least round trip, 40 ms at least), which also sees sessions reach their
// tails.
constexpr std::chrono::milliseconds kTickPause{20};

int64_t NowSeconds() {
    struct timeval now {};
    time_now(&now);
    return time_valuesec(now);
}

// A step of the upload worker, for the library log only: the caller's console is its own.
void Announce(const char* text) {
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
          word_(download_ ? "download" : "upload"),
          pool_(task->backend == ZELT_BACKEND_UDP ? engine->RatePoolOf(task->host, task->port)
                                                  : nullptr) {}

    int Run() {
        if (!Begin()) return NRX_OK;
        Loop();
        // The task goes with the run's end.
        const std::string host = task_->host;
        const int port = task_->port;
        const int result = Finish();
        // What the sessions learnt of the path, for a later process: after the end's event,
        // which it does not delay.
        if (pool_) engine_->KeepPath(pool_, host, port);
        return result;
    }

private:
    int StartEvent() const { return download_ ? NRXEVT_DOWNLOAD_START : NRXEVT_UPLOAD_START; }
    int StopEvent() const { return download_ ? NRXEVT_DOWNLOAD_STOP : NRXEVT_UPLOAD_STOP; }
    int DoneEvent() const { return download_ ? NRXEVT_DOWNLOAD_RECEIVED : NRXEVT_UPLOAD_SENT; }
    NRXDirection Direction() const { return engine_->direction_; }
    const char* Id() const { return fileId_.c_str(); }
    const char* Shown() const { return shown_.c_str(); }

    void Event(int event, int code) {
        engine_->EventTransfer(event, code, fileId_, pkgId_, projectId_);
    }
    // A run whose session ended without it stores nothing: the store is gone, and what it
    // holds reads as a run cut off, as after a crash.
    void Persist() {
        engine_->WithSessionParts(
            [&] { engine_->handle_->store->PersistentFileInfo(Direction(), file_); });
    }
    // A segment that is through is stored at once: a run cut off by a crash then keeps
    // it. Its data file is closed by now.
    void PersistSegment(const NRXSegment_t* segment) {
        engine_->WithSessionParts(
            [&] { engine_->handle_->store->PersistentSegmentInfo(Direction(), file_, segment); });
    }
    void Unload() {
        engine_->WithSessionParts(
            [&] { engine_->handle_->cache->UnloadFile(Direction(), fileId_); });
    }
    void SetFileState(int state) {
        std::unique_lock<std::shared_mutex> lock(file_->Lock);
        file_->FileState = state;
    }
    void SetAllSegStates(int state) {
        for (NRXSegment_t* segment : file_->SegmentList)
            if (segment) SetSegState(segment, state);
    }
    bool TempExists() const { return file_access(TempPath(task_).c_str()) == 0; }
    // The temporary file's path still names the file the run opened: not gone, not
    // replaced by another.
    bool PartialNamed() const {
        struct stat info;
        return lstat(TempPath(task_).c_str(), &info) == 0 && info.st_dev == task_->partialDevice &&
               info.st_ino == task_->partialInode;
    }
    // A download's temporary file as the run has written it so far, taken on the run's own
    // descriptor and kept with the record it is stored with: a later build or verification
    // then tells the kit's own writes from anyone else's. A crash between a write and its
    // record only costs a new fetch. A path that names another file keeps none.
    void KeepPartialIdentity() {
        if (!download_ || task_->partialFd < 0) return;
        const varn::FileIdentity now =
            PartialNamed() ? varn::IdentifyOpenFile(task_->partialFd) : varn::FileIdentity{};
        std::unique_lock<std::shared_mutex> lock(file_->Lock);
        file_->PartialIdentity = now;
    }

    // Releases a waiting stopper: the protocol handle is closed and the record stored.
    // The task lets go of the record here, since the unload that follows may free it
    // while the task is still listed for progress readers.
    void MarkDone() {
        std::lock_guard<std::mutex> lock(task_->lock);
        task_->file = nullptr;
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
        {
            std::shared_lock<std::shared_mutex> lock(file_->Lock);
            uint64_t largest = 0;
            for (const NRXSegment_t* s : file_->SegmentList)
                if (s) largest = std::max<uint64_t>(largest, s->SegSize);
            atOnce_ = CUtilTransfer::SessionsAtOnce(largest, Direction(), task_->maxBitrate);
        }
        bool empty;
        {
            std::lock_guard<std::mutex> lock(task_->lock);
            empty = task_->segQueue.empty();
            sharers_ = static_cast<int>(std::min<size_t>(task_->segQueue.size(), atOnce_));
        }
        bool haveSegments;
        std::string highest;
        {
            std::shared_lock<std::shared_mutex> lock(file_->Lock);
            fileId_ = file_->File_ID;
            pkgId_ = file_->Pkg_ID;
            projectId_ = file_->Project_ID;
            shown_ = download_ ? file_->FilePath +
                                     (file_->FileType == kFileTypeRegular ? file_->FileName : "")
                               : file_->FilePath_Abs;
            haveSegments =
                CUtilTransfer::GetMaxMinSegmentID(file_->SegmentList, &lowest_, &highest);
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
        // Already through: its verification is someone else's to start.
        if (state == kFileTransferred || state == kFileFinished) {
            End(DoneEvent(), 0);
            if (download_) engine_->TellReceived(fileId_);
            return false;
        }
        Persist();
        Event(StartEvent(), 0);
        std::lock_guard<std::mutex> lock(task_->lock);
        task_->started = true;
        return true;
    }

    enum class Step { Next, Again, Leave };

    // Hands the queued segments out in list order while places are free, then waits for
    // every segment it started. What a failure does to the records comes after they have
    // all ended.
    void Loop() {
        const NRXSegmentList& list = file_->SegmentList;
        bool through = true;
        for (NRXSegment_t* segment : list) {
            if (!segment) continue;
            bool empty, queued = false;
            {
                std::lock_guard<std::mutex> lock(task_->lock);
                empty = task_->segQueue.empty();
                for (const std::string& id : task_->segQueue)
                    queued = queued || id == segment->Segment_ID;
            }
            if (empty) {
                SetFileState(kFileStopped);
                std::lock_guard<std::mutex> lock(runLock_);
                stopped_ = true;
                through = false;
                break;
            }
            if (!queued) {
                // A download stops at a segment the sender has not uploaded: what comes
                // after it waits for the sender too (an upload's segments may end out of
                // order).
                if (download_ && SegStateOf(segment) != kSegmentDone) {
                    through = false;
                    break;
                }
                continue;
            }
            if (!WaitForPlace() || !Prepare(segment)) {
                through = false;
                break;
            }
            Launch(segment);
        }
        if (aborting_) through = false;
        WaitForSegments();
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
        if (afterStop_) afterStop_();
        if (through && !aborting_) stopped_ = stopped_ || lastEmpty_;
    }

    // True when the next segment may start: none runs, or one is under way (the peer
    // answered and the file opened) and there is a free place. A UDP upload session that
    // has put its segment's worth of data on the wire gives its place up: from then on it
    // mostly repeats its tail until the server's next acknowledgement round confirms the
    // end, and the next segment's handshake and first blocks fill that time. False once
    // the run is ending.
    bool WaitForPlace() {
        std::unique_lock<std::mutex> lock(runLock_);
        for (;;) {
            if (aborting_ || stopped_) return false;
            if (inFlight_ == 0) return true;
            if (!flowing_) flowing_ = AnyUnderWay();
            if (flowing_ && (inFlight_ < atOnce_ || inFlight_ < atOnce_ + Tailing())) return true;
            // Polled until a session is under way and, for uploads, while sessions may
            // reach their tails; otherwise every change notifies.
            const int pause = !flowing_ ? 2 : download_ || !pool_ ? 50 : 10;
            placeFreed_.wait_for(lock, std::chrono::milliseconds(pause));
            TickPool(&lock);
        }
    }

    // UDP upload sessions that have put a segment's worth of data on the wire (the rest
    // is repeats), at most atOnce_ of them. A WebSocket session has no tail to repeat.
    int Tailing() {
        if (download_ || !pool_) return 0;
        int tailing = 0;
        std::lock_guard<std::mutex> lock(task_->lock);
        for (const SegmentSession* session : task_->sessions) {
            if (!session->running || !session->dataOpen.load(std::memory_order_acquire)) continue;
            TransferStat stat{};
            if (zelt_getOpt(session->handle, ZELT_OPT_STAT, &stat, sizeof stat) == 0 &&
                stat.wireBytes >= static_cast<int64_t>(session->segment->SegSize))
                ++tailing;
        }
        return std::min(tailing, atOnce_);
    }

    // Until every started segment has ended, ticking the rate pool meanwhile; without a
    // pool the joins wait.
    void WaitForSegments() {
        if (!pool_) return;
        std::unique_lock<std::mutex> lock(runLock_);
        while (inFlight_ > 0) {
            placeFreed_.wait_for(lock, kTickPause);
            TickPool(&lock);
        }
    }

    // The pool is ticked without runLock_, which its sessions' ends take.
    void TickPool(std::unique_lock<std::mutex>* lock) {
        if (!pool_) return;
        lock->unlock();
        pool_->Tick(engine_->UserCap());
        lock->lock();
    }

    bool AnyUnderWay() {
        std::lock_guard<std::mutex> lock(task_->lock);
        for (const SegmentSession* session : task_->sessions)
            if (session->running && session->dataOpen.load(std::memory_order_acquire)) return true;
        return false;
    }

    void Launch(NRXSegment_t* segment) {
        {
            std::lock_guard<std::mutex> lock(runLock_);
            ++inFlight_;
            moving_.insert(segment);
        }
        try {
            threads_.emplace_back(&SegmentRun::MoveSegment, this, segment);
        } catch (const std::system_error&) {
            MoveSegment(segment);  // no thread to be had: this one moves it
        }
    }

    // One segment to its end, with the task's retries.
    void MoveSegment(NRXSegment_t* segment) {
        SegmentSession session;
        session.task = task_;
        session.segment = segment;
        if (download_) {
            std::shared_lock<std::shared_mutex> lock(segment->Lock);
            session.written =
                std::make_unique<SegmentCrcBuilder>(segment->SegSize, segment->Received);
        }
        while (Move(&session) == Step::Again) {
        }
        {
            std::lock_guard<std::mutex> lock(runLock_);
            --inFlight_;
            moving_.erase(segment);
        }
        placeFreed_.notify_all();
    }

    // Ends the run with code and what it does to the records once every segment has
    // ended (the first failure's stay), and stops the running segments above index: the
    // ones below it finish, as they would have one after another.
    void Fail(int code, int32_t index, std::function<void()> effect = {}) {
        {
            std::lock_guard<std::mutex> lock(runLock_);
            if (result_ == NRX_OK) {
                result_ = code;
                afterStop_ = std::move(effect);
            }
        }
        StopRunning(index);
    }

    // No segment starts any more; the running ones above index are stopped. A session
    // between its check and its protocol call sees aborting_ in BeforeTransfer.
    void StopRunning(int32_t index) {
        aborting_ = true;
        placeFreed_.notify_all();
        std::lock_guard<std::mutex> lock(task_->lock);
        for (SegmentSession* session : task_->sessions)
            if (session->running && session->segment->SegIndex > index)
                zelt_stopPutFile(session->handle);
    }

    // The data so far is gone: no resume file may claim otherwise, and every segment
    // moves again. False when a resume file can be neither removed nor emptied.
    bool ForgetData() {
        for (NRXSegment_t* s : file_->SegmentList)
            if (s && !ForgetResumeFile(task_->resumeDir, s)) return false;
        return true;
    }

    // The data went missing, or the temporary file's name came to name another file (what
    // is there is someone else's): every segment moves again.
    void Damaged(const NRXSegment_t* segment, const char* what = "download damaged") {
        NRXLOG_ERROR("file: %s-%s segment: %s %s", Id(), Shown(), segment->Segment_ID.c_str(),
                     what);
        Fail(NRX_E_TEMP_DAMAGED, kEverySegment, [this] {
            ForgetData();
            SetAllSegStates(kSegmentRedo);
        });
    }

    static constexpr int32_t kEverySegment = INT32_MIN;

    // An upload's source is still the file, unchanged, that the kit took up; else the run
    // ends with 27 (12 when it is gone), which no retry passes: the segments sent so far
    // hold that file's bytes, and another version's would be mixed in under its record.
    bool SourceHolds() {
        if (download_ || !task_->source.known) return true;
        const int change = SourceChange(task_->localPath, task_->source);
        if (change == NRX_OK) return true;
        NRXLOG_ERROR("file: %s-%s changed since it was added", Id(), Shown());
        Fail(change, kEverySegment);
        return false;
    }

    // Checks before a segment moves; false when the run ends, failed when the check
    // failed. Lower segments still moving are no jump: they run beside this one.
    bool Prepare(NRXSegment_t* segment) {
        std::set<const NRXSegment_t*> moving;
        {
            // A segment leaves moving_ only after it ended the run or got through, so a
            // lower one missing here is done, or the run is ending.
            std::lock_guard<std::mutex> lock(runLock_);
            if (stopped_ || aborting_) return false;
            moving = moving_;
        }
        if (!SourceHolds()) return false;
        const bool lowest = segment->Segment_ID == lowest_;
        if (download_ && task_->partialFd >= 0 && !PartialNamed()) {
            Damaged(segment, "partial file changed");
            return false;
        }
        if (download_ && task_->partialFd < 0 && !TempExists()) {
            if (!lowest) {
                Damaged(segment);
                return false;
            }
            // A resume file that stays would have its segment resumed over data that is gone.
            if (!ForgetData()) return Refused(errno, "resume files cannot be forgotten");
        }
        const NRXSegment_t* firstUndone = nullptr;
        bool jump = false;
        for (const NRXSegment_t* s : file_->SegmentList) {
            if (!s || SegStateOf(s) == kSegmentDone) continue;
            if (!firstUndone) firstUndone = s;
            if (s->SegIndex < segment->SegIndex && moving.count(s) == 0) jump = true;
        }
        if (jump) {
            std::function<void()> redo;
            if (download_) {
                const int32_t from = firstUndone->SegIndex;
                redo = [this, from] {
                    for (NRXSegment_t* s : file_->SegmentList)
                        if (s && s->SegIndex >= from) SetSegState(s, kSegmentRedo);
                };
            }
            NRXLOG_ERROR("file: %s-%s segment: %s %s jump", Id(), Shown(),
                         segment->Segment_ID.c_str(), word_);
            Fail(NRX_E_SEGMENT_ORDER, kEverySegment, std::move(redo));
            return false;
        }
        return !download_ || task_->partialFd >= 0 || OpenPartial(segment);
    }

    // The run's one open of its temporary file, made when the download starts afresh:
    // never through a link, never waiting on a FIFO; its writes go through the descriptor.
    // False with the run failed: 29 when the system refuses it a place (with its reason),
    // 13 when something other than the file the kit left stands at its name, 25 otherwise.
    bool OpenPartial(const NRXSegment_t* segment) {
        const std::string temp = TempPath(task_);
        const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        int fd = open(temp.c_str(), flags);
        bool made = false;
        if (fd < 0 && errno == ENOENT) {
            if (folder_access(task_->resumeDir.c_str()) != 0 &&
                folder_touch(task_->resumeDir.c_str(), 0755) != 0)
                return Refused(errno, "its folder cannot be made");
            fd = open(temp.c_str(), flags | O_CREAT | O_EXCL, kTempFileMode);
            made = fd >= 0;
        }
        if (fd < 0) {
            const int error = errno;
            if (IsWriteRefusal(error)) return Refused(error, "allocate failed");
            if (error == ELOOP) {
                Damaged(segment, "partial file replaced by a link");
                return false;
            }
            NRXLOG_ERROR("file: %s-%s allocate failed: %s", Id(), Shown(), std::strerror(error));
            Fail(NRX_E_TEMP_FILE, kEverySegment, [this] { SetAllSegStates(kSegmentRedo); });
            return false;
        }
        struct stat info;
        varn::FileIdentity kept;
        {
            std::shared_lock<std::shared_mutex> lock(file_->Lock);
            kept = file_->PartialIdentity;
        }
        // The file the build found is the one opened here, or the run's own new one.
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
            (!made && (!kept.known || kept.device != static_cast<uint64_t>(info.st_dev) ||
                       kept.inode != static_cast<uint64_t>(info.st_ino)))) {
            close(fd);
            Damaged(segment, "partial file changed");
            return false;
        }
        task_->partialFd = fd;
        task_->partialDevice = info.st_dev;
        task_->partialInode = info.st_ino;
        return true;
    }

    // The data has no place: 29 with the system's reason; no retry can mend that.
    bool Refused(int error, const char* what) {
        NRXLOG_ERROR("file: %s-%s %s: %s", Id(), Shown(), what, std::strerror(error));
        Fail(NRX_E_WRITE_REFUSED, kEverySegment);
        return false;
    }

    // The cap of one WebSocket session: its share of the task's cap, which also makes the
    // share its starting rate. 0: no cap.
    int32_t SessionCap() const {
        if (task_->maxBitrate == 0) return 0;
        return ZeltRateOption(static_cast<uint64_t>(task_->maxBitrate) /
                              static_cast<uint64_t>(std::max(sharers_, 1)));
    }

    // Option values and callbacks for one segment; 0 or the first failing call's result.
    int32_t SetUp(SegmentSession* session) {
        ZeltHandle* handle = session->handle;
        int32_t rc = 0;
        const bool udp = task_->backend == ZELT_BACKEND_UDP;
        if (udp) rc = zelt_registNotifier(handle, Zelt_EventCallback, engine_);
        const ZeltIOCallbacks callbacks = TransferCallbacks(session, Direction());
        if (rc == 0) rc = zelt_setCallbacks(handle, &callbacks);
        const int32_t encryption = file_->EncryptionType;
        const int32_t mtu = file_->MtuSize;
        if (rc == 0) rc = zelt_setOpt(handle, ZELT_OPT_ENCRYPTION, &encryption, sizeof encryption);
        // UDP maps every MTU, 0 or less included, to a block size; a WebSocket server
        // refuses the handshake of a client MTU of 0 or less, so a file recorded without
        // one leaves that backend its own.
        if (rc == 0 && (udp || mtu > 0)) rc = zelt_setOpt(handle, ZELT_OPT_MTU, &mtu, sizeof mtu);
        // No cap announced: the protocol keeps its own limit.
        const int32_t cap = udp ? 0 : SessionCap();
        if (rc == 0 && cap != 0) rc = zelt_setOpt(handle, ZELT_OPT_MAX_BITRATE, &cap, sizeof cap);
        // No idle waits on our side: the first block goes out at once, and a receiving
        // client acknowledges the last block when it arrives.
        const int32_t prompt = 1;
        if (rc == 0 && udp) rc = zelt_setOpt(handle, ZELT_OPT_PROMPT, &prompt, sizeof prompt);
        // A sending session reads ahead a quarter of the protocol's 16 MB: several run at
        // once, each a second or so, and first touching a fresh buffer cost more than
        // reading the file did.
        const int32_t readAhead = kUploadBufferBlocks;
        if (rc == 0 && udp && !download_)
            rc = zelt_setOpt(handle, ZELT_OPT_BUFFER_BLOCKS, &readAhead, sizeof readAhead);
        const ZeltAuthData auth = SegmentAuthData(session->segment->Segment_ID, task_->salt);
        if (rc == 0) rc = zelt_setOpt(handle, ZELT_OPT_AUTH_DATA, &auth, sizeof auth);
        // Last, as only a session that will run may take a share.
        if (rc == 0 && pool_) {
            rc = pool_->Join(handle, engine_->UserCap(), task_->serverCap,
                             static_cast<int64_t>(session->segment->SegSize));
            session->pooled = rc == 0;
        }
        return rc;
    }

    // Lists or unlists the session among the task's open ones.
    void Attach(SegmentSession* session, ZeltHandle* handle) {
        std::lock_guard<std::mutex> lock(task_->lock);
        session->handle = handle;
        if (handle) {
            // A new attempt's handle: its figures settle in its own handshake.
            session->dataOpen.store(false, std::memory_order_release);
            task_->sessions.push_back(session);
        } else {
            session->running = false;
            task_->sessions.remove(session);
        }
    }

    // Opens and sets up the segment's protocol handle; false when the protocol would not
    // (no handle, or a set-up call refused), with nothing left open.
    bool Open(SegmentSession* session) {
        ZeltHandle* handle = zelt_open(ZELT_ROLE_CLIENT, task_->backend);
        if (!download_) Announce("up zelt_open");
        if (!handle) {
            if (!download_) Announce("up zelt_open failed*******************************");
            return false;
        }
        Attach(session, handle);
        if (SetUp(session) != 0) {
            if (!download_)
                Announce(
                    "up authentication_segment_upload failed***********************************");
            Attach(session, nullptr);
            zelt_close(handle);
            return false;
        }
        return true;
    }

    // False when a stop or the end of the run came since the queue was looked at: the
    // protocol call is not started, since no stopper would wait for it.
    bool BeforeTransfer(SegmentSession* session) {
        const int64_t now = NowSeconds();
        {
            std::unique_lock<std::shared_mutex> lock(file_->Lock);
            times_.AttemptBegins(file_, now);
        }
        SetSegState(session->segment, kSegmentMoving);
        std::lock_guard<std::mutex> lock(task_->lock);
        if (task_->segQueue.empty() || aborting_) return false;
        session->running = true;
        return true;
    }

    int32_t Transfer(const SegmentSession* session) {
        ZeltHandle* handle = session->handle;
        const NRXSegment_t* segment = session->segment;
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
            NRXLOG(rc == 0 ? LOG_DEBUG : LOG_ERROR, "zelt get seg: %s end, err: %d", seg, rc);
        } else {
            NRXLOG_DEBUG(
                "zelt put seg: %s begin, host=%s port=%d segID=%s segSize=%llu "
                "encryptionType=%d mtuSize=%d max_bitrate=%d",
                seg, task_->host.c_str(), task_->port, seg,
                static_cast<unsigned long long>(segment->SegSize), file_->EncryptionType,
                file_->MtuSize, task_->maxBitrate);
            rc = zelt_putFile(handle, task_->host.c_str(), port, seg, nullptr,
                              static_cast<int64_t>(segment->SegSize));
            NRXLOG(rc == 0 ? LOG_DEBUG : LOG_ERROR, "zelt put seg: %s end, err: %d", seg, rc);
        }
        return rc;
    }

    // A download segment through takes its digest from what was written of it, by this run
    // and by earlier ones (their kept pieces), never from its bytes read back. One whose
    // earlier bytes were kept without pieces (by a kit before them) gets none: the server's
    // digest of the file then stands for it, or verification fetches it again.
    void TakeDigest(SegmentSession* session) {
        uint32_t crc = 0;
        const bool whole = session->written->Finish(&crc);
        if (!whole)
            NRXLOG_WARNING("file: %s-%s segment: %s has bytes without a digest", Id(), Shown(),
                           session->segment->Segment_ID.c_str());
        std::unique_lock<std::shared_mutex> lock(session->segment->Lock);
        session->segment->SegDigest = whole ? static_cast<int64_t>(crc) : -1;
        session->segment->Received.clear();
    }

    // A download segment not through keeps what this run wrote of it with the digests taken
    // as it was written, for the run that resumes it.
    void KeepPieces(SegmentSession* session) {
        std::vector<SegmentPiece> pieces = session->written->Pieces();
        std::unique_lock<std::shared_mutex> lock(session->segment->Lock);
        session->segment->Received = std::move(pieces);
    }

    bool AllDone() const {
        for (const NRXSegment_t* s : file_->SegmentList)
            if (s && SegStateOf(s) != kSegmentDone) return false;
        return true;
    }

    // Steps after the protocol call and the close of its handle: segment state and record
    // figures, and a segment that got through stored. In between, a progress query counts
    // neither the session's bytes nor the record's: the figure it answers holds still
    // then, since it never goes back. Segments settle one at a time, so the figures
    // stored with a segment count only segments stored before. Whether the queue was
    // empty.
    bool Settle(SegmentSession* session, int32_t rc, const TransferStat& stat) {
        std::lock_guard<std::mutex> settling(settleLock_);
        NRXSegment_t* segment = session->segment;
        uint64_t partial = 0;
        if (rc != 0 && stat.bytesDone >= 0 &&
            static_cast<uint64_t>(stat.bytesDone) <= segment->SegSize)
            partial = static_cast<uint64_t>(stat.bytesDone);
        SetSegState(segment, rc == 0 ? kSegmentDone : kSegmentRedo);
        uint64_t finished = 0;
        for (const NRXSegment_t* s : file_->SegmentList)
            if (s && SegStateOf(s) == kSegmentDone) finished += s->SegSize;
        const bool allDone = rc == 0 && AllDone();
        const int64_t now = NowSeconds();
        KeepPartialIdentity();
        bool queueEmpty;
        {
            std::lock_guard<std::mutex> lock(task_->lock);
            queueEmpty = task_->segQueue.empty();
            std::unique_lock<std::shared_mutex> fileLock(file_->Lock);
            // A run that fails is marked stopped once its last segment has ended (Finish):
            // until then the others' progress counts.
            if (allDone) {
                file_->FinishTime = now;
                file_->FileState = kFileTransferred;
                if (download_) file_->FilePath_Abs = task_->localPath;
            } else if (queueEmpty) {
                file_->FileState = kFileStopped;
            }
            times_.AttemptEnds(file_, now);
            file_->FinishSize = finished;
            file_->TotalBytes = partial;
        }
        // A download's segment not through is stored too: its resume file counts what it
        // wrote, and the pieces kept with it are their digests.
        if (rc == 0 || download_) PersistSegment(segment);
        return queueEmpty;
    }

    // The adapters need the session until its handle is closed. The protocol closes the
    // segment's data file here, so a download's bytes are in their file only from now on.
    // Returns the session's last figures.
    TransferStat Close(SegmentSession* session) {
        ZeltHandle* handle = session->handle;
        TransferStat stat{};
        zelt_getOpt(handle, ZELT_OPT_STAT, &stat, sizeof stat);
        if (session->pooled) pool_->Leave(handle);
        session->pooled = false;
        Attach(session, nullptr);
        zelt_close(handle);
        return stat;
    }

    // What the server says of a segment after a failure: whether it answered for the
    // file at all, and whether it lists the segment as uploaded.
    struct ServerWord {
        bool answered = false;
        bool uploaded = false;
    };
    ServerWord AskServer(const NRXSegment_t* segment) {
        NRXSegmentList states;
        int rc = NRX_E_PART_MISSING;
        engine_->WithSessionParts([&] {
            rc = AskSenderSegments(engine_->handle_->restSession.get(), Direction(), fileId_,
                                   &states);
        });
        ServerWord word;
        word.answered = rc == 0;
        word.uploaded = rc == 0 && ParseSegmentState(states, segment->Segment_ID) == kSegmentDone;
        DestroySegmentList(states);
        return word;
    }

    // A failure whose cause the kit cannot tell: a time-out, an answer out of turn, a
    // socket that failed. All but a bad argument of the kit's own.
    static bool Unnamed(int32_t rc) { return zelt_error_is_final(rc) && rc != ZELT_E_BAD_ARG; }

    // Counts one more attempt at the segment unless its retries are spent: kRetryBudget
    // each, so that a stall that fails every running session at once costs each of them one
    // rather than the whole run all of them.
    static bool RetryLeft(SegmentSession* session) {
        if (session->retries >= kRetryBudget) return false;
        ++session->retries;
        return true;
    }

    // A session the protocol would not open or set up (no socket or thread to be had under a
    // heavy load, a rate it refused) goes again within the segment's retries, as a failed
    // transfer does; once they are spent the run ends with 17. A stop meanwhile ends it
    // as stopped.
    Step SetUpFailed(SegmentSession* session) {
        const NRXSegment_t* segment = session->segment;
        const char* seg = segment->Segment_ID.c_str();
        bool queueEmpty;
        {
            std::lock_guard<std::mutex> lock(task_->lock);
            queueEmpty = task_->segQueue.empty();
        }
        if (queueEmpty || aborting_) {
            NRXLOG_ERROR("file: %s-%s segment: %s connect zelt failed", Id(), Shown(), seg);
            std::lock_guard<std::mutex> lock(runLock_);
            stopped_ = stopped_ || queueEmpty;
            return Step::Leave;
        }
        const int attempt = session->retries;
        if (!RetryLeft(session)) {
            NRXLOG_ERROR("file: %s-%s segment: %s connect zelt failed", Id(), Shown(), seg);
            Fail(NRX_E_PROTOCOL_SETUP, segment->SegIndex);
            return Step::Leave;
        }
        NRXLOG_ERROR("file: %s-%s segment: %s connect zelt failed, retrying %d..", Id(), Shown(),
                     seg, attempt);
        std::this_thread::sleep_for(engine_->retryPause_);
        return Step::Again;
    }

    // One attempt at one segment.
    Step Move(SegmentSession* session) {
        NRXSegment_t* segment = session->segment;
        const char* seg = segment->Segment_ID.c_str();
        if (!Open(session)) return SetUpFailed(session);
        int32_t rc = BeforeTransfer(session) ? Transfer(session) : ZELT_E_STOPPED;
        const TransferStat stat = Close(session);
        // An upload refused as complete, and a failure the kit cannot tell the cause of,
        // ask the server. A segment it lists as uploaded is done, not failed: an earlier
        // client's last blocks completed it after this run was granted it (that client cut
        // off with them under way), or this session missed its end; verification still
        // checks the whole file against the server's record. An answer also tells that the
        // server is there for the segment to go again.
        ServerWord word;
        if ((rc == ZELT_E_PEER_ACCESS && !download_) || Unnamed(rc)) word = AskServer(segment);
        if (rc != 0 && !download_ && word.uploaded) {
            NRXLOG_INFO("file: %s-%s segment: %s is uploaded already", Id(), Shown(),
                        segment->Segment_ID.c_str());
            rc = 0;
        }
        // Segments run side by side: the temporary file may have gone away under this one,
        // or its name come to name another file, before its data file was closed. Its data
        // is nowhere the kit will find it, so it is not done.
        const bool lost = rc == 0 && download_ && !PartialNamed();
        if (lost) rc = ZELT_E_FILE_ACCESS;
        if (download_ && rc == 0)
            TakeDigest(session);
        else if (download_)
            KeepPieces(session);
        const bool queueEmpty = Settle(session, rc, stat);
        if (lost) {
            Damaged(segment, "partial file changed");
            return Step::Leave;
        }
        // Retries would fail alike until the user makes room: the run ends, and what is
        // written stays for a later start.
        const int refused = session->writeRefused.load(std::memory_order_acquire);
        if (download_ && rc != 0 && refused != 0) {
            NRXLOG_ERROR("file: %s-%s segment: %s cannot be written: %s (%d)", Id(), Shown(), seg,
                         std::strerror(refused), rc);
            Fail(NRX_E_WRITE_REFUSED, segment->SegIndex);
            return Step::Leave;
        }

        if (rc == 0) {
            NRXLOG_INFO("file: %s-%s segment: %s %s success", Id(), Shown(), seg, word_);
            std::lock_guard<std::mutex> lock(runLock_);
            lastEmpty_ = queueEmpty;
            flowing_ = true;
            ++through_;
            return Step::Next;
        }
        if (queueEmpty) {
            NRXLOG_INFO("file: %s-%s segment: %s %s interrupt", Id(), Shown(), seg, word_);
            std::lock_guard<std::mutex> lock(runLock_);
            stopped_ = true;
            return Step::Leave;
        }
        // Another segment ended the run and stopped this one.
        if (aborting_ || !SourceHolds()) return Step::Leave;
        // What the kit cannot tell the cause of goes again while its server answers for
        // the file: under a heavy load a session can miss its peer's datagrams for seconds.
        const bool retriable = !zelt_error_is_final(rc) || (Unnamed(rc) && word.answered);
        const int attempt = session->retries;
        if (!retriable || !RetryLeft(session)) {
            NRXLOG_ERROR("file: %s-%s segment: %s %s exception: %d", Id(), Shown(), seg, word_, rc);
            Fail(zelt_error_is_final(rc) || rc == ZELT_E_STOPPED ? NRX_E_PROTOCOL_FINAL : rc,
                 segment->SegIndex);
            return Step::Leave;
        }
        if (zelt_error_is_final(rc))
            NRXLOG_ERROR(
                "file: %s-%s segment: %s %s exception: %d while the server answers, "
                "retrying %d..",
                Id(), Shown(), seg, word_, rc, attempt);
        else if (download_)
            NRXLOG_ERROR("file: %s-%s segment: %s download exception: %d, retrying %d..", Id(),
                         Shown(), seg, rc, attempt);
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
        // Every segment has ended: nothing of this run writes any more.
        KeepPartialIdentity();
        if (task_->partialFd >= 0) close(task_->partialFd);
        task_->partialFd = -1;
        Persist();
        if (result_ != NRX_OK) {
            End(StopEvent(), result_);
            return result_;
        }
        const int event = stopped_ || state != kFileTransferred ? StopEvent() : DoneEvent();
        End(event, 0);
        // Every byte moved, also when a stop came while the last segment got through
        // anyway: verification follows, which nothing else would start in this session
        // (a later send of the file is answered 23 and does nothing).
        if (state == kFileTransferred) engine_->PushVerify(fileId_);
        // The server is told once verification has the file, which needs nothing of it.
        if (download_ && event == DoneEvent()) engine_->TellReceived(fileId_);
        return result_;
    }

    CUtilTransfer* engine_;
    HTransferTask_t* task_;
    NRXFile_t* file_;
    const bool download_;
    const char* word_;
    std::string fileId_, pkgId_, projectId_, shown_;
    std::string lowest_;
    RunTimes times_;   // under file_->Lock
    int atOnce_ = 8;   // segment sessions at once (SessionsAtOnce)
    int sharers_ = 1;  // WebSocket sessions the task's cap is shared among
    RatePool* pool_;   // UDP: the sessions to the task's server; else null
    std::mutex settleLock_;

    // Between the dispatching thread and the segments' threads, under runLock_.
    std::mutex runLock_;
    std::condition_variable placeFreed_;
    int inFlight_ = 0;
    std::set<const NRXSegment_t*> moving_;
    bool flowing_ = false;    // a session of this run has been under way
    int through_ = 0;         // segments of this run that got through
    bool lastEmpty_ = false;  // the queue was empty when the last segment got through
    int result_ = NRX_OK;
    bool stopped_ = false;
    std::atomic<bool> aborting_{false};  // no more segments: the run is ending
    std::function<void()> afterStop_;    // the failure's effect on the records (dispatcher)
    std::vector<std::thread> threads_;   // dispatcher only
};

int CUtilTransfer::RunTask(HTransferTask_t* task) {
    int result;
    {
        SegmentRun run(this, task);
        result = run.Run();
    }
    // The last touch of the engine: a left-behind engine may be freed from here on.
    StopThread();
    return result;
}

}  // namespace Norix
