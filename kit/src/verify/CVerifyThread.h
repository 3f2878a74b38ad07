// The last step of a transfer, one thread per direction: an upload is verified once the
// server reports every segment as done, a download once its temporary file has the
// recorded size and digest and has been moved to its final name, or, for a container, its
// members unpacked beside it. The file's stored state becomes 2 (finished) or 3 (stopped),
// containers made for an upload are removed, and the result is raised as
// NRXEVT_UPLOAD_VERIFIED or NRXEVT_DOWNLOAD_VERIFIED, else NRXEVT_UPLOAD_STOP or
// NRXEVT_DOWNLOAD_STOP with NRX_E_VERIFY_FAILED (or the code the attempt gave).
//
// Files wait in one queue, first in first out. An attempt that may succeed later puts the
// file back at the end of the queue with the time it may be tried again, so a file that
// keeps failing never holds up the files queued after it.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "compat/KitClock.h"
#include "filemem/file_memory.h"
#include "verify/BackgroundThread.h"
#include "verify/UploadVerifier.h"
#include "verify/VerifySession.h"

namespace Norix {

constexpr std::chrono::milliseconds kVerifyRetryPause{5000};
// While the server says it is still at an upload's segment (recording it, or checking the
// file's digest) the file is asked for again after pauses that start at kVerifyFirstRetry
// and double up to kVerifyPendingPause, so its verdict is seen within that pause.
constexpr std::chrono::milliseconds kVerifyFirstRetry{50};
constexpr std::chrono::milliseconds kVerifyPendingPause{1000};
// How long the server may report a segment that moved as not uploaded before the attempts
// count: longer than a protocol session takes to end on the server's side.
constexpr std::chrono::seconds kServerRecordTime{15};

// The verification thread of one direction and its queue; each attempt is made by the
// direction's verifier (UploadVerifier, DownloadVerifier).
//
// Threading: the queue's methods may be called from any thread (lock_ guards the queue);
// attempts run on the thread. Ownership: the handle owns the object (uploadVerifier,
// downloadVerifier).
class CVerifyThread : public BackgroundThread {
public:
    // Starts the thread. The handle owns the object and outlives it, and so does the
    // clock; the handle's store, REST session and file cache are read at each use.
    // retryPause separates two attempts on one file; recordTime is how long an upload's
    // segment may wait to be recorded.
    CVerifyThread(NRXHandle_t* handle, NRXDirection direction, KitClock& clock,
                  std::chrono::milliseconds retryPause = kVerifyRetryPause,
                  std::chrono::milliseconds recordTime = kServerRecordTime);
    // Stops the thread (a file in the middle of its verification keeps state 4 and raises
    // nothing) and joins it, unless it was left behind. One left behind (LeaveBehind)
    // reaches nothing of the handle (store, REST session, cache, events) any more; the
    // cache must be kept in any case: the file under way is one of its records.
    ~CVerifyThread() override;

    // Stops the thread, also an unpacking under way.
    void Stop() override;

    // Queues a file for verification; any thread. A file may be queued more than once;
    // an entry whose file is no longer in state 4 when its turn comes is dropped.
    void PushTask(const std::string& fileId);
    // Entries waiting in the queue (for tests and diagnostics); any thread.
    size_t QueuedTasks();
    // Empties the queue; any thread.
    void ClearTasks();
    // At registration of the user's store: files of the direction left transferring (1)
    // by an earlier run, and their segments left transferring, become stopped (3); files
    // in state 4 are queued.
    void DoVerifyLocal();
    // What the server said of an upload it has not confirmed yet.
    using Pending = UploadVerifier::Pending;
    // One attempt on the file. Sets *done when the file is verified and then writes state
    // 2; clears *retry (uploads) when the server reports a segment as failed (4), and says
    // in *pending whether the server is still at the file; when final and not verified,
    // writes the failure. An upload whose source changed since it was taken up fails at
    // once, final or not: its state is written and *stopCode set to the code it ends with;
    // so does a download whose data changed since the kit wrote it (13: it is fetched
    // again). Called on the verification thread.
    void DoVerifyTask2(const std::string& fileId, bool* done, bool* retry, Pending* pending,
                       bool final, int* stopCode);

private:
    struct QueuedFile {
        std::string fileId;
        KitClock::TimePoint due;                                   // not tried before this
        std::chrono::milliseconds quickPause = kVerifyFirstRetry;  // the next pending one's
        bool tried = false;  // the first, uncounted attempt is made
        bool retry = true;   // uploads: attempts are not counted while the server may change
        int counted = 0;     // counted attempts made
        // Uploads: since when the server has reported a segment that moved here as not
        // uploaded; it records one when its protocol session ends, which takes it a few
        // seconds at most. A server that lost one (killed in between) never records it.
        KitClock::TimePoint unconfirmedSince{};
    };

    // Takes the queued files as they come due until stopped.
    void Run() override;
    // Waits for an entry whose time has come; false once the thread is stopped.
    bool TakeDue(QueuedFile* entry);
    // Runs the entry's next attempt, then queues it again or finishes the file.
    void Attempt(QueuedFile entry);
    // The pause before the entry's next attempt: short, then doubling, while the server is
    // still at the file (pending) and the attempts are not counted; the retry pause else.
    std::chrono::milliseconds NextPause(QueuedFile* entry, bool pending) const;
    // True while the file's record (in the cache, the store or on the server) is in
    // state 4.
    bool AwaitsVerification(const std::string& fileId);
    // Unloads the file from the cache, then unpacks or removes containers and raises the
    // result: verified, or stopped with stopCode.
    void Finish(const std::string& fileId, bool done, int stopCode);

    const NRXDirection direction_;
    KitClock& clock_;
    const std::chrono::milliseconds retryPause_;
    const std::chrono::milliseconds recordTime_;
    std::deque<QueuedFile> queue_;  // guarded by lock_
    VerifySession session_;
};

}  // namespace Norix
