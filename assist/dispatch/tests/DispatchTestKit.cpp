#include "DispatchTestKit.h"

#include <QObject>

#include <chrono>
#include <thread>

#include "dispatch/HandOverResult.h"
#include "dispatch/NorixDispatch.h"

QString FakeHost::GetCurrentUserName() {
    std::unique_lock<std::mutex> locker(mutex_);
    return userName_;
}

void FakeHost::SetUserName(const QString& name) {
    std::unique_lock<std::mutex> locker(mutex_);
    userName_ = name;
}

int FakeHost::GetFileAbnormalNum(const QString& fileId) {
    std::unique_lock<std::mutex> locker(mutex_);
    auto found = failures_.find(fileId);
    return found == failures_.end() ? 0 : found->second;
}

void FakeHost::NewAbnormalFile(const QString& fileId) {
    std::unique_lock<std::mutex> locker(mutex_);
    ++failures_[fileId];
}

void FakeHost::RemoveAbnormalFile(const QString& fileId) {
    std::unique_lock<std::mutex> locker(mutex_);
    failures_.erase(fileId);
}

void FakeHost::AddTaskBitRate(const QString& taskId, qint32 bitRate) {
    std::unique_lock<std::mutex> locker(mutex_);
    bitRates_[taskId].push_back(bitRate);
}

std::map<QString, std::vector<qint32>> FakeHost::BitRates() {
    std::unique_lock<std::mutex> locker(mutex_);
    return bitRates_;
}

EventRecorder::EventRecorder(NorixDispatch* dispatch) {
    QObject::connect(
        dispatch, &NorixDispatch::event_task, dispatch,
        [this](const QString& taskId, int paramint, int event, int error) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back({taskId, paramint, event, error});
            arrived_.notify_all();
        },
        Qt::DirectConnection);
}

std::vector<TaskEventRecord> EventRecorder::Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

bool EventRecorder::WaitUntil(const std::function<bool(const std::vector<TaskEventRecord>&)>& done,
                              int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(seconds), [&] { return done(events_); });
}

int EventRecorder::LastEvent(const QString& taskId) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (it->taskId == taskId) return it->event;
    }
    return -1;
}

int EventBridge::Notify(void*, int event, void* info, void* user) {
    auto* self = static_cast<EventBridge*>(user);
    const auto* record = static_cast<const EventInfo_t*>(info);
    const QString fileId = QString::fromUtf8(record->fileId);
    NorixDispatch* dispatch = event >= NRXEVT_DOWNLOAD_START ? self->download_ : self->upload_;
    if (!dispatch) return -1;
    QString taskId;
    switch (event) {
        case NRXEVT_UPLOAD_START:
        case NRXEVT_DOWNLOAD_START:
            dispatch->UpdateFileState(fileId, Transferring, record->code, taskId);
            break;
        case NRXEVT_UPLOAD_STOP:
        case NRXEVT_DOWNLOAD_STOP:
            self->Stop(dispatch, fileId, record->code);
            break;
        case NRXEVT_UPLOAD_SENT:
        case NRXEVT_DOWNLOAD_RECEIVED:
            self->host_->RemoveAbnormalFile(fileId);
            dispatch->UpdateFileState(fileId, Transferred, record->code, taskId);
            dispatch->ConcurrentReduce(fileId);
            break;
        case NRXEVT_UPLOAD_VERIFIED:
        case NRXEVT_DOWNLOAD_VERIFIED:
            dispatch->UpdateFileState(fileId, Finished, record->code, taskId);
            break;
        default:
            break;
    }
    return 0;
}

void EventBridge::Stop(NorixDispatch* dispatch, const QString& fileId, int code) {
    if (host_->IsOutNetwork()) code = 2;
    QString taskId;
    const bool uncounted = code == 16 || code == 18;
    const bool counted = code != 0 && code != 19 && code != 12 &&
                         host_->GetFileAbnormalNum(fileId) <= kMaxCountedRetries;
    if (uncounted) {
        dispatch->UpdateFileState(fileId, Waiting, code, taskId);
    } else if (counted) {
        host_->NewAbnormalFile(fileId);
        dispatch->UpdateFileState(fileId, Waiting, code, taskId);
    } else {
        host_->RemoveAbnormalFile(fileId);
        dispatch->UpdateFileState(fileId, Stopped, code, taskId);
    }
    dispatch->ConcurrentReduce(fileId);
}

DispatchTask* NewTestTask(const QString& taskId, int type, int files, uint64_t fileSize) {
    auto* task = new DispatchTask;
    task->task_id = taskId;
    task->task_name = taskId;
    task->task_type = type;
    task->task_size = fileSize * static_cast<uint64_t>(files);
    task->task_buildTime = 1700000000;
    task->pkgID = "pkg-" + taskId;
    task->fileNum = files;
    for (int i = 0; i < files; ++i) {
        auto* file = new DispatchFile;
        file->fileID = QString("%1-f%2").arg(taskId).arg(i);
        file->fileName = file->fileID;
        file->fileType = 1;
        file->fileSize = fileSize;
        file->pkgID = task->pkgID;
        file->fileState = Stopped;
        file->changed = 1;
        file->task_id = taskId;
        task->files.append(file);
    }
    return task;
}

bool WaitFor(const std::function<bool()>& pred, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
