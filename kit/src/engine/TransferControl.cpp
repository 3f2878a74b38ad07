// The engine's events, stopping one task or all, the live progress of the running
// segments, the rate pools to each server and what they learnt of their paths, kept for a later
// process.
#include <algorithm>
#include <ctime>
#include <shared_mutex>

#include "base/KitEvents.h"
#include "base/KitLog.h"
#include "engine/CUtilTransfer.h"
#include "rate/KeptPath.h"
#include "rest/CHttpSession.h"
#include "rest/TransferRetry.h"
#include "store/CSqlOperator.h"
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
    CloseConnect(fileId);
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
    CloseAllConnect();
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

int CUtilTransfer::SessionsAtOnce(uint64_t segmentSize, NRXDirection direction, int32_t cap) {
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

uint64_t CUtilTransfer::UserCapOf(const NRXHandle_t& handle, NRXDirection direction) {
    if (handle.serverRate) return 0;
    return direction == NRX_UPLOAD ? handle.uploadBitrate : handle.downloadBitrate;
}

uint64_t CUtilTransfer::UserCap() const {
    std::lock_guard<std::mutex> lock(handle_->lock);
    return UserCapOf(*handle_, direction_);
}

namespace {

// The store's name of a server, and the rate pools'.
std::string ServerOf(const std::string& host, int port) {
    return host + ":" + std::to_string(port);
}

}  // namespace

RatePool* CUtilTransfer::RatePoolOf(const std::string& host, int port) {
    const std::string server = ServerOf(host, port);
    {
        std::lock_guard<std::mutex> lock(rateLock_);
        const auto found = ratePools_.find(server);
        if (found != ratePools_.end()) return found->second.get();
    }
    // Read without the pools' lock: other runs find their pools meanwhile.
    const SavedPath kept = KeptPathOf(host, port);
    std::lock_guard<std::mutex> lock(rateLock_);
    std::unique_ptr<RatePool>& pool = ratePools_[server];
    if (pool) return pool.get();
    pool = std::make_unique<RatePool>(kept);
    if (kept.rate > 0)
        NRXLOG_INFO(
            "rate pool to %s (%s): the path kept delivered %lld bit/s, least round trip "
            "%lld us",
            server.c_str(), direction_ == NRX_UPLOAD ? "up" : "down",
            static_cast<long long>(kept.rate), static_cast<long long>(kept.minRtt));
    return pool.get();
}

SavedPath CUtilTransfer::KeptPathOf(const std::string& host, int port) {
    const LocalEnd local = LocalEndTo(host, port);
    const std::string key = KeptPathKey(host, port, local);
    if (key.empty()) return SavedPath{};
    StoredPath stored;
    bool found = false;
    WithSessionParts([&] {
        if (handle_->store)
            handle_->store->Query(&CSqlConnect::GetSavedPath, direction_, key, &stored, &found);
    });
    return found ? FreshPath(stored, std::time(nullptr), local.linkRate) : SavedPath{};
}

void CUtilTransfer::KeepPath(RatePool* pool, const std::string& host, int port) {
    SavedPath learnt;
    if (!pool->PathToKeep(&learnt)) return;
    const std::string key = KeptPathKey(host, port, LocalEndTo(host, port));
    if (key.empty()) return;
    const StoredPath row{learnt.rate, learnt.minRtt, static_cast<int64_t>(std::time(nullptr))};
    WithSessionParts([&] {
        if (handle_->store) handle_->store->SavePath(direction_, key, row);
    });
}

}  // namespace Norix
