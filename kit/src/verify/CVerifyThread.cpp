#include "verify/CVerifyThread.h"

#include <algorithm>
#include <shared_mutex>
#include <utility>

#include "base/KitLog.h"
#include "filemem/RecordStates.h"
#include "mfile.h"
#include "store/CCacheManage.h"
#include "store/CSqlOperator.h"
#include "verify/DownloadVerifier.h"

namespace Norix {
namespace {

// Attempts after the first that count towards giving up; the last of them is final.
constexpr int kCountedAttempts = 5;

}  // namespace

CVerifyThread::CVerifyThread(NRXHandle_t* handle, NRXDirection direction, KitClock& clock,
                             std::chrono::milliseconds retryPause,
                             std::chrono::milliseconds recordTime)
    : direction_(direction),
      clock_(clock),
      retryPause_(retryPause),
      recordTime_(recordTime),
      session_(handle, direction, thread_, [this] { return IsRunning(); }) {
    // Only downloads unpack merged streams.
    if (direction_ == NRX_DOWNLOAD) mfile_unzip_init();
    StartThread();
}

CVerifyThread::~CVerifyThread() {
    Stop();
    Wait();
    ClearTasks();
}

void CVerifyThread::Stop() {
    StopThread();
    // An unpacking in progress returns now; its file keeps state 4.
    if (direction_ == NRX_DOWNLOAD) mfile_unzip_stop();
}

void CVerifyThread::PushTask(const std::string& fileId) {
    std::lock_guard<std::mutex> lock(lock_);
    QueuedFile entry;
    entry.fileId = fileId;
    entry.due = clock_.Now();
    queue_.push_back(std::move(entry));
    wake_.notify_all();
}

size_t CVerifyThread::QueuedTasks() {
    std::lock_guard<std::mutex> lock(lock_);
    return queue_.size();
}

void CVerifyThread::ClearTasks() {
    std::lock_guard<std::mutex> lock(lock_);
    queue_.clear();
}

void CVerifyThread::DoVerifyLocal() {
    NRXHandle_t* handle = session_.Handle();
    CSqlOperator* store = handle ? handle->store.get() : nullptr;
    if (!store) return;
    // Transfers cut off when the kit last stopped.
    NRXFileList cut;
    if (store->GetFileInfos(direction_, kFileTransferring, &cut)) {
        for (NRXFile_t* file : cut) {
            std::unique_lock<std::shared_mutex> fileLock(file->Lock);
            for (NRXSegment_t* segment : file->SegmentList) {
                if (!segment) continue;
                std::unique_lock<std::shared_mutex> segmentLock(segment->Lock);
                if (segment->SegState == kSegmentMoving) segment->SegState = kSegmentRedo;
            }
            file->FileState = kFileStopped;
        }
        if (!cut.empty() && !store->PersistentFileInfos(direction_, cut))
            NRXLOG_ERROR("cut-off transfers of direction %d cannot be stored as stopped",
                         direction_);
    }
    DestroyFileList(cut);

    NRXFileList transferred;
    if (store->GetFileInfos(direction_, kFileTransferred, &transferred)) {
        for (const NRXFile_t* file : transferred) PushTask(file->File_ID);
    }
    DestroyFileList(transferred);
}

void CVerifyThread::DoVerifyTask2(const std::string& fileId, bool* done, bool* retry,
                                  Pending* pending, bool final, int* stopCode) {
    *pending = Pending::kNo;
    *stopCode = NRX_OK;
    if (direction_ == NRX_UPLOAD) {
        UploadVerifier(session_).Verify(fileId, done, retry, pending, final, stopCode);
    } else {
        DownloadVerifier(session_).Verify(fileId, done, final, stopCode);
    }
}

void CVerifyThread::Run() {
    bool ready = false;
    session_.WithSessionParts([&] { ready = session_.Handle() && session_.Handle()->cache; });
    if (!ready) return;
    QueuedFile entry;
    while (TakeDue(&entry)) Attempt(std::move(entry));
    ClearTasks();
}

bool CVerifyThread::TakeDue(QueuedFile* entry) {
    std::unique_lock<std::mutex> lock(lock_);
    const auto isDue = [this](const QueuedFile& q) { return q.due <= clock_.Now(); };
    while (running_) {
        auto due = std::find_if(queue_.begin(), queue_.end(), isDue);
        if (due != queue_.end()) {
            *entry = std::move(*due);
            queue_.erase(due);
            return true;
        }
        KitClock::TimePoint wakeAt = KitClock::TimePoint::max();
        if (!queue_.empty()) {
            wakeAt = std::min_element(
                         queue_.begin(), queue_.end(),
                         [](const QueuedFile& a, const QueuedFile& b) { return a.due < b.due; })
                         ->due;
        }
        // A push is due at once.
        clock_.WaitUntil(wake_, lock, wakeAt, [&] {
            return !running_ || std::any_of(queue_.begin(), queue_.end(), isDue);
        });
    }
    return false;
}

void CVerifyThread::Attempt(QueuedFile entry) {
    if (!AwaitsVerification(entry.fileId)) {
        NRXLOG_DEBUG("file %s no longer waits for verification", entry.fileId.c_str());
        return;
    }
    bool final = false;
    if (entry.tried && !entry.retry) {
        ++entry.counted;
        final = entry.counted >= kCountedAttempts;
    }
    entry.tried = true;
    bool done = false;
    Pending pending = Pending::kNo;
    int stopCode = NRX_OK;
    DoVerifyTask2(entry.fileId, &done, &entry.retry, &pending, final, &stopCode);
    // Stopped meanwhile: the file stays in state 4 and raises nothing.
    if (!IsRunning()) return;
    // A segment the server still has not recorded long after it moved is lost there: the
    // attempts count from then on, so the file ends stopped and can be sent again.
    const KitClock::TimePoint now = clock_.Now();
    if (pending != Pending::kRecording)
        entry.unconfirmedSince = {};
    else if (entry.unconfirmedSince == KitClock::TimePoint{})
        entry.unconfirmedSince = now;
    else if (now - entry.unconfirmedSince >= recordTime_)
        entry.retry = false;
    // Nothing a download is checked for changes by waiting: every later attempt counts.
    if (direction_ == NRX_DOWNLOAD) entry.retry = false;
    if (done || final || stopCode != NRX_OK) {
        Finish(entry.fileId, done, stopCode != NRX_OK ? stopCode : NRX_E_VERIFY_FAILED);
        return;
    }
    // Only uncounted attempts follow the server closely: a counted one keeps its written
    // pause, and so does a file the server did not answer for.
    entry.due = now + NextPause(&entry, entry.retry && pending != Pending::kNo);
    std::lock_guard<std::mutex> lock(lock_);
    queue_.push_back(std::move(entry));
}

std::chrono::milliseconds CVerifyThread::NextPause(QueuedFile* entry, bool pending) const {
    if (!pending) {
        entry->quickPause = kVerifyFirstRetry;
        return retryPause_;
    }
    const std::chrono::milliseconds pause =
        std::min({entry->quickPause, kVerifyPendingPause, retryPause_});
    entry->quickPause = std::min(entry->quickPause * 2, kVerifyPendingPause);
    return pause;
}

bool CVerifyThread::AwaitsVerification(const std::string& fileId) {
    bool waiting = false;
    session_.WithSessionParts([&] {
        // A private copy: the shared record stays with whoever has it loaded.
        NRXFile_t* copy = session_.Handle()->cache->GetFileInfo(direction_, fileId);
        if (!copy) return;
        waiting = copy->FileState == kFileTransferred;
        DestroyFile(copy);
    });
    return waiting;
}

void CVerifyThread::Finish(const std::string& fileId, bool done, int stopCode) {
    std::string pkgId, projectId;
    bool loaded = false;
    session_.WithSessionParts([&] {
        CCacheManage* cache = session_.Handle()->cache.get();
        NRXFile_t* file = cache->LoadFile(direction_, fileId);
        if (!file) return;
        loaded = true;
        {
            std::shared_lock<std::shared_mutex> lock(file->Lock);
            pkgId = file->Pkg_ID;
            projectId = file->Project_ID;
        }
        // The caller may act on the event at once (query the file, transfer it again): it
        // must get a fresh record then, and this one must not be freed under it later.
        cache->UnloadFile(direction_, fileId);
    });
    if (!loaded) return;

    if (!done) {
        NRXLOG_ERROR(direction_ == NRX_UPLOAD ? "Verify upload file: %s failed"
                                              : "Verify download file: %s failed",
                     fileId.c_str());
        session_.RaiseEvent(direction_ == NRX_UPLOAD ? NRXEVT_UPLOAD_STOP : NRXEVT_DOWNLOAD_STOP,
                            stopCode, fileId, pkgId, projectId);
        return;
    }
    // An upload's source stays whatever its record says it is: the kit makes no file for an
    // upload, so none is its to remove. A download's containers are unpacked and gone by now.
    session_.RaiseEvent(
        direction_ == NRX_UPLOAD ? NRXEVT_UPLOAD_VERIFIED : NRXEVT_DOWNLOAD_VERIFIED, NRX_OK,
        fileId, pkgId, projectId);
}

}  // namespace Norix
