#include "engine/CUtilTransfer.h"

#include <algorithm>
#include <functional>

#include "base/KitLog.h"
#include "engine/TaskBuilder.h"
#include "store/CCacheManage.h"
#include "store/CSqlOperator.h"
#include "verify/CVerifyThread.h"

namespace Norix {

CUtilTransfer::CUtilTransfer(NRXHandle_t* handle, NRXDirection direction)
    : handle_(handle),
      direction_(direction),
      ratePools_(direction, [this](const std::function<void(CSqlOperator&)>& use) {
          WithSessionParts([&] {
              if (handle_->store) use(*handle_->store);
          });
      }) {}

CUtilTransfer::~CUtilTransfer() {
    // The session's end closes with a bound and leaves a stuck engine behind; here no
    // worker may be inside once the tasks go.
    BeginClose();
    if (!workers_.WaitClosed(std::chrono::steady_clock::now() + kStopWait)) workers_.Wait();
    std::lock_guard<std::mutex> lock(taskLock_);
    for (HTransferTask_t* task : taskList_) delete task;
    taskList_.clear();
    ioHandler_ = nullptr;
    handle_ = nullptr;
}

HTransferTask_t* CUtilTransfer::BuildTransferTask(int* result, const std::string& fileId,
                                                  const std::string& folder) {
    if (!result) return nullptr;
    if (workers_.Closing()) {
        *result = NRX_E_STOPPED_EARLY;
        return nullptr;
    }
    // Without a folder the server's path would be taken from the root.
    if (direction_ == NRX_DOWNLOAD && folder.empty()) {
        *result = NRX_E_BAD_ARG;
        return nullptr;
    }
    *result = NRX_OK;
    TaskBuilder builder(*this, handle_, direction_);
    return direction_ == NRX_UPLOAD ? builder.BuildUpload(result, fileId)
                                    : builder.BuildDownload(result, fileId, folder);
}

int CUtilTransfer::Transferring(HTransferTask_t* task) {
    if (!task) return -1;
    if (!workers_.StartThread()) {
        DiscardTask(task);
        return NRX_OK;
    }
    return RunTask(task);
}

void CUtilTransfer::DiscardTask(HTransferTask_t* task) {
    if (!task) return;
    const std::string fileId = task->fileId;
    // The record goes while the task is still listed, so that no new build can take the
    // record up in between.
    WithSessionParts([&] {
        if (handle_ && handle_->cache) handle_->cache->UnloadFile(direction_, fileId);
    });
    CloseTransferTask(task);
}

int CUtilTransfer::TotalTask() {
    std::lock_guard<std::mutex> lock(taskLock_);
    return static_cast<int>(taskList_.size());
}

bool CUtilTransfer::SetIOHandler(const IOHandler_t* table) {
    std::lock_guard<std::mutex> lock(taskLock_);
    if (!taskList_.empty()) return false;
    ioHandler_ = table;
    return true;
}

void CUtilTransfer::BeginClose() {
    workers_.Close();
    connects_.CloseAllConnect();
    workers_.SetOverdueAtClose(StopAllTransferring());
}

void CUtilTransfer::LeaveBehind() {
    std::unique_lock<std::shared_mutex> lock(partsLock_);
    leftBehind_ = true;
}

HTransferTask_t* CUtilTransfer::FindTask(const std::string& fileId) const {
    auto found = std::find_if(taskList_.begin(), taskList_.end(),
                              [&fileId](const HTransferTask_t* t) { return t->fileId == fileId; });
    return found == taskList_.end() ? nullptr : *found;
}

bool CUtilTransfer::IsListed(const std::string& fileId) {
    std::lock_guard<std::mutex> lock(taskLock_);
    return FindTask(fileId) != nullptr;
}

HTransferTask_t* CUtilTransfer::AddTask(int* result, HTransferTask_t* task) {
    const std::string fileId = task->fileId;
    if (!connects_.Holds(fileId)) {
        delete task;
        handle_->cache->UnloadFile(direction_, fileId);
        *result = NRX_E_STOPPED_EARLY;
        return nullptr;
    }
    int limit;
    {
        std::lock_guard<std::mutex> lock(handle_->lock);
        limit = handle_->taskLimit;
    }
    int refusal = NRX_OK;
    {
        std::lock_guard<std::mutex> lock(taskLock_);
        if (workers_.Closing()) {
            refusal = NRX_E_STOPPED_EARLY;
        } else if (taskList_.size() >= static_cast<size_t>(limit)) {
            refusal = NRX_E_TASK_LIMIT;
        } else if (FindTask(fileId)) {
            refusal = NRX_E_TASK_LISTED;
        } else {
            task->ioHandler = ioHandler_;
            task->engine = this;
            taskList_.push_back(task);
        }
    }
    connects_.CloseConnect(fileId);
    if (refusal == NRX_OK) return task;
    delete task;
    handle_->cache->UnloadFile(direction_, fileId);
    if (refusal == NRX_E_TASK_LIMIT && direction_ == NRX_UPLOAD)
        NRXLOG_ERROR("file: %s transfer task number is over 6, build upload task failed",
                     fileId.c_str());
    *result = refusal;
    return nullptr;
}

void CUtilTransfer::CloseTransferTask(HTransferTask_t* task) {
    {
        std::lock_guard<std::mutex> lock(taskLock_);
        auto found = std::find(taskList_.begin(), taskList_.end(), task);
        if (found == taskList_.end()) return;
        taskList_.erase(found);
    }
    {
        // A stop still waiting holds on to the task; the run is done by now, so it wakes.
        std::unique_lock<std::mutex> lock(task->lock);
        task->stoppersGone.wait(lock, [task] { return task->stoppers == 0; });
    }
    delete task;
}

void CUtilTransfer::PushVerify(const std::string& fileId) {
    WithSessionParts([&] {
        CVerifyThread* verifier = direction_ == NRX_UPLOAD ? handle_->uploadVerifier.get()
                                                           : handle_->downloadVerifier.get();
        if (verifier) verifier->PushTask(fileId);
    });
}

namespace {

void* RunQueued(void* argument) {
    auto* task = static_cast<HTransferTask_t*>(argument);
    if (!task || !task->engine) return nullptr;
    CUtilTransfer* engine = task->engine;
    // Transfers are served for the last opened handle only. The task's engine outlives
    // the pool that runs this worker, so it can always take the task back.
    if (LastOpenedHandle() == engine->Owner()) {
        engine->Transferring(task);
    } else {
        engine->DiscardTask(task);
    }
    return nullptr;
}

}  // namespace

void* thread_upload(void* task) {
    return RunQueued(task);
}

void* thread_download(void* task) {
    return RunQueued(task);
}

}  // namespace Norix
