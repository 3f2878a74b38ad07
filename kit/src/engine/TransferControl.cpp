// The engine's events, stopping one task or all, the live progress of the running
// segments and the user's cap.
#include <algorithm>
#include <shared_mutex>

#include "base/KitEvents.h"
#include "base/KitLog.h"
#include "engine/CUtilTransfer.h"
#include "rest/CHttpSession.h"
#include "rest/TransferRetry.h"
#include "verify/CIOMonitor.h"

namespace Norix {

void CUtilTransfer::EventTransfer(int event, int code, const std::string& fileId,
                                  const std::string& pkgId, const std::string& projectId) {
    if (!handle_) return;
    // A run left behind by its session's end tells nobody: the session is gone.
    if (!WithSessionParts([] {})) return;
    RaiseFileEvent(handle_, direction_, event,
                   MakeEventInfo(projectId.c_str(), pkgId.c_str(), fileId.c_str(), code));
}

void CUtilTransfer::TellReceived(const std::string& fileId) {
    if (!handle_ || direction_ != NRX_DOWNLOAD) return;
    WithSessionParts([&] {
        if (!handle_->restSession) return;
        NRXTransferParam_t param;
        {
            std::lock_guard<std::mutex> lock(handle_->lock);
            param.backend = handle_->protocolBackend;
        }
        const int rc = RetryWhileTimedOut(
            [&] { return handle_->restSession->TellDownloadComplete(fileId, param); });
        if (rc != 0) {
            NRXLOG_ERROR("finish receive error: %d", rc);
            NRXLOG_ERROR("CreateTransferSession error: %d, fileID: %s", rc, fileId.c_str());
        }
    });
}

void CUtilTransfer::IOOverload() {
    // The session's end takes the monitor only once no transfer can reach it this way.
    WithSessionParts([&] {
        if (handle_ && handle_->ioMonitor) handle_->ioMonitor->IOOverload();
    });
}

void CUtilTransfer::StopSessions(HTransferTask_t* task) {
    task->segQueue.clear();
    for (SegmentSession* session : task->sessions)
        if (session->running) zelt_stopPutFile(session->handle);
}

int CUtilTransfer::StopTransferring(const std::string& fileId) {
    connects_.CloseConnect(fileId);
    std::unique_lock<std::mutex> listLock(taskLock_);
    HTransferTask_t* task = FindTask(fileId);
    if (!task) return NRX_OK;
    std::unique_lock<std::mutex> lock(task->lock);
    StopSessions(task);
    // The worker lets go of every handle for good (closed, record stored) before it
    // reports done. A session may be opening or between attempts now: it sees the empty
    // queue before its protocol call, so the wait ends once every one has. One stuck in a
    // system call (an open that never returns) is not waited for beyond kStopWait.
    if (!task->started || task->done) return NRX_OK;
    if (task->stopOverdue) return NRX_E_STOP_PENDING;
    ++task->stoppers;
    // The task stays while a stopper counts (CloseTransferTask); the list is free meanwhile.
    listLock.unlock();
    const bool ended = task->ended.wait_for(lock, kStopWait, [task] { return task->done; });
    if (!ended) {
        task->stopOverdue = true;
        NRXLOG_ERROR("file: %s stop: the transfer thread did not end in time, the stop is pending",
                     fileId.c_str());
    }
    if (--task->stoppers == 0) task->stoppersGone.notify_all();
    return ended ? NRX_OK : NRX_E_STOP_PENDING;
}

int CUtilTransfer::StopAllTransferring() {
    connects_.CloseAllConnect();
    std::lock_guard<std::mutex> listLock(taskLock_);
    int overdue = 0;
    for (HTransferTask_t* task : taskList_) {
        std::lock_guard<std::mutex> lock(task->lock);
        StopSessions(task);
        if (task->started && !task->done && task->stopOverdue) ++overdue;
    }
    return overdue;
}

bool CUtilTransfer::GetTransferValue(const std::string& fileId, uint64_t* bytes, uint64_t* rate,
                                     uint64_t* finished, bool* listed) {
    if (!bytes || !rate) return false;
    *bytes = 0;
    *rate = 0;
    if (listed) *listed = false;
    std::lock_guard<std::mutex> lock(taskLock_);
    HTransferTask_t* task = FindTask(fileId);
    if (!task) return true;
    std::lock_guard<std::mutex> taskLock(task->lock);
    // A run that has ended reads as not listed: the stored record holds its progress.
    if (!task->file) return true;
    if (listed) *listed = true;
    // Bytes of every running segment; the total answered never goes back (a failed
    // attempt's bytes leave it) nor past the file.
    uint64_t moved = 0, sum = 0;
    for (const SegmentSession* session : task->sessions) {
        if (!session->running || !session->dataOpen.load(std::memory_order_acquire)) continue;
        TransferStat stat{};
        zelt_getOpt(session->handle, ZELT_OPT_STAT, &stat, sizeof stat);
        if (stat.bytesDone >= 0 &&
            static_cast<uint64_t>(stat.bytesDone) <= session->segment->SegSize)
            moved += static_cast<uint64_t>(stat.bytesDone);
        if (stat.rate >= 0) sum += static_cast<uint64_t>(stat.rate);
    }
    uint64_t done, size;
    {
        std::shared_lock<std::shared_mutex> fileLock(task->file->Lock);
        done = task->file->FinishSize;
        size = task->file->FileSize;
    }
    const uint64_t total = std::min(std::max(done + moved, task->progressShown), size);
    task->progressShown = total;
    *bytes = total > done ? total - done : 0;
    if (finished) *finished = total - *bytes;
    *rate = sum;
    return true;
}

uint64_t CUtilTransfer::UserCapOf(const NRXHandle_t& handle, NRXDirection direction) {
    if (handle.serverRate) return 0;
    return direction == NRX_UPLOAD ? handle.uploadBitrate : handle.downloadBitrate;
}

uint64_t CUtilTransfer::UserCap() const {
    std::lock_guard<std::mutex> lock(handle_->lock);
    return UserCapOf(*handle_, direction_);
}

}  // namespace Norix
