// The engine's events, stopping one task or all, and the live progress of a running
// segment.
#include <shared_mutex>

#include "CUtilTransfer.h"
#include "KitEvents.h"
#include "KitLog.h"
#include "TransferRetry.h"

namespace Norix {

void CUtilTransfer::EventTransfer(int event, int code, const std::string& fileId,
                                  const std::string& pkgId, const std::string& projectId) {
    if (direction_ != NRX_UPLOAD && direction_ != NRX_DOWNLOAD) return;
    if (!handle_) return;
    if (direction_ == NRX_DOWNLOAD && event == NRXEVT_DOWNLOAD_RECEIVED && handle_->restSession) {
        // Tells the server that the file's data is complete here.
        NRXTransferParam_t param;
        {
            std::lock_guard<std::mutex> lock(handle_->lock);
            param.backend = handle_->protocolBackend;
        }
        const int rc = RetryWhileTimedOut([&] {
            NRXTransferSession_t answer;
            return handle_->restSession->CreateTransferSession(NRX_DOWNLOAD, fileId, param,
                                                               &answer);
        });
        if (rc != 0) {
            NRXLOG_ERROR("finish receive error: %d", rc);
            NRXLOG_ERROR("CreateTransferSession error: %d, fileID: %s", rc, fileId.c_str());
        }
    }
    RaiseFileEvent(handle_, direction_, event,
                   MakeEventInfo(projectId.c_str(), pkgId.c_str(), fileId.c_str(), code));
}

void CUtilTransfer::StopTask(HTransferTask_t* task) {
    std::unique_lock<std::mutex> lock(task->lock);
    task->segQueue.clear();
    if (task->curSegment && task->zeltHandle && task->running) {
        zelt_stopPutFile(task->zeltHandle);
        // The worker clears running only after its protocol call returned, and it lets go
        // of the handle for good (closed, record stored) before it reports done.
        task->ended.wait(lock, [task] { return task->done; });
    }
}

int CUtilTransfer::StopTransferring(const std::string& fileId) {
    CloseConnect(fileId);
    std::lock_guard<std::mutex> lock(taskLock_);
    if (HTransferTask_t* task = FindTask(fileId)) StopTask(task);
    return NRX_OK;
}

int CUtilTransfer::StopAllTransferring() {
    CloseAllConnect();
    std::lock_guard<std::mutex> lock(taskLock_);
    for (HTransferTask_t* task : taskList_) StopTask(task);
    return NRX_OK;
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
    if (finished) {
        std::shared_lock<std::shared_mutex> fileLock(task->file->Lock);
        *finished = task->file->FinishSize;
    }
    if (!task->curSegment || !task->zeltHandle || !task->running) return true;
    TransferStat stat{};
    zelt_getOpt(task->zeltHandle, ZELT_OPT_STAT, &stat, sizeof stat);
    if (stat.bytesDone >= 0 && static_cast<uint64_t>(stat.bytesDone) <= task->curSegment->SegSize)
        *bytes = static_cast<uint64_t>(stat.bytesDone);
    if (stat.rate >= 0) *rate = static_cast<uint64_t>(stat.rate);
    return true;
}

}  // namespace Norix
