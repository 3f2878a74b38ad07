// Snapshots of the queued tasks and files with their progress, read from the kit and kept
// in each file's last progress record.
#include "dispatch/NorixDispatch.h"

#include <vector>

#include "dispatch/DispatchHost.h"
#include "dispatch/KitIdArray.h"
#include "dispatch/ProgressAggregate.h"
#include "dispatch/TaskViews.h"

namespace {

DispatchFile* FindFile(DispatchTask* task, const char* fileId) {
    const QString id = QString::fromUtf8(fileId);
    for (DispatchFile* file : task->files) {
        if (file->fileID == id) return file;
    }
    return nullptr;
}

void StoreDetail(DispatchFile* file, const TransferDetail_t& detail) {
    file->transferDetail = detail;
    file->file_startTime = detail.startTime;
    file->file_finishTime = detail.finishTime;
    file->file_totalPauseTime = static_cast<uint64_t>(detail.pauseTime);
}

RealTimeFile FileView(DispatchFile* file) {
    RealTimeFile view = FileIdentityView(*file);
    view.fileState = cal_filestate(file);
    const TransferDetail_t& d = file->transferDetail;
    view.startTime = qMax<int64_t>(d.startTime, 0);
    view.finishTime = qMax<int64_t>(d.finishTime, 0);
    view.lastTime = qMax<int64_t>(d.lastTime, 0);
    view.totalPauseTime = static_cast<uint64_t>(d.pauseTime);
    view.durationTime = static_cast<uint64_t>(d.elapsed);
    view.remainTime = static_cast<uint64_t>(d.remaining);
    view.finishSize = d.bytesDone > file->fileSize ? 0 : d.bytesDone;
    view.bitrate = d.bitRate;
    view.percent = d.percent < 0.0f || d.percent > 100.0f ? 0.0f : d.percent;
    return view;
}

}  // namespace

QVector<TransferDetail_t> NorixDispatch::QueryTransferDetails(const QStringList& fileIds) {
    QVector<TransferDetail_t> records;
    if (fileIds.isEmpty()) return records;
    KitIdArray ids(fileIds);
    std::vector<TransferDetail_t> out(static_cast<size_t>(ids.size()));
    int count = ids.size();
    if (NRXC_GetFilesTransferDetail(m_KitHandle, m_DispatchType, ids.data(), ids.size(), out.data(),
                                    &count) != 0)
        return records;
    for (int i = 0; i < count && i < ids.size(); ++i) records.append(out[static_cast<size_t>(i)]);
    return records;
}

// One queued task as a snapshot reads it: what the queue gives under its lock, and what the
// kit answers for the changed files afterwards.
struct NorixDispatch::ProgressReading {
    QString taskId;
    RealTimeTask view;
    int fileCount = 0;
    uint64_t totalSize = 0;
    QVector<TransferDetail_t> records;  // the stored copies, in file order
    QStringList changed;                // the files the kit is asked about
    QVector<quint32> stateUpdates;      // their state updates when they were read
    QVector<TransferDetail_t> fresh;    // the kit's answer, in its order
};

std::vector<NorixDispatch::ProgressReading> NorixDispatch::ReadQueuedProgress() {
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    std::vector<ProgressReading> readings(static_cast<size_t>(m_TaskQueue.size()));
    for (int i = 0; i < m_TaskQueue.size(); ++i) {
        DispatchTask* task = m_TaskQueue[i];
        ProgressReading& reading = readings[static_cast<size_t>(i)];
        reading.taskId = task->task_id;
        reading.view = TaskIdentityView(*task);
        reading.view.taskState = cal_taskstate(task);
        std::shared_lock<std::shared_mutex> taskLock(task->lock);
        reading.fileCount = task->files.size();
        for (DispatchFile* file : task->files) {
            reading.totalSize += file->fileSize;
            std::shared_lock<std::shared_mutex> fileLock(file->lock);
            if (file->changed == 1) {
                reading.changed << file->fileID;
                reading.stateUpdates << file->stateUpdates;
            } else {
                reading.records.append(file->transferDetail);
            }
        }
    }
    return readings;
}

// A record is kept only by a file whose state did not change since it was read: a newer
// state is read again at the next snapshot.
void NorixDispatch::KeepFreshProgress(const std::vector<ProgressReading>& readings) {
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    for (const ProgressReading& reading : readings) {
        if (reading.fresh.isEmpty()) continue;
        DispatchTask* task = FindTask(reading.taskId);
        if (!task) continue;
        std::shared_lock<std::shared_mutex> taskLock(task->lock);
        for (const TransferDetail_t& detail : reading.fresh) {
            DispatchFile* file = FindFile(task, detail.fileId);
            const int asked = file ? reading.changed.indexOf(file->fileID) : -1;
            if (asked < 0) continue;
            std::unique_lock<std::shared_mutex> fileLock(file->lock);
            if (file->stateUpdates != reading.stateUpdates[asked]) continue;
            // A transferring file is read again at every snapshot.
            if (file->fileState != Transferring) file->changed = 0;
            StoreDetail(file, detail);
        }
    }
}

// The kit is asked without the queue lock: its answer may wait on the server (a record the
// kit loads from the server holds up its other record reads), and the queue meanwhile serves
// the page's commands and the kit's reports.
int NorixDispatch::GetRealTimeTaskList(QList<RealTimeTask>& tasks) {
    std::vector<ProgressReading> readings = ReadQueuedProgress();
    for (ProgressReading& reading : readings) reading.fresh = QueryTransferDetails(reading.changed);
    KeepFreshProgress(readings);
    for (ProgressReading& reading : readings) {
        RealTimeTask& view = reading.view;
        AggregateTaskProgress(reading.records + reading.fresh, reading.fileCount, reading.totalSize,
                              view);
        if (view.taskState == Transferring)
            m_Core->AddTaskBitRate(view.taskId, static_cast<qint32>(view.bitrate));
        tasks.append(view);
    }
    return 0;
}

int NorixDispatch::GetRealTimeFileList(const QString& taskId, QList<RealTimeFile>& files) {
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    DispatchTask* task = FindTask(taskId);
    if (!task) return -1;
    std::shared_lock<std::shared_mutex> taskLock(task->lock);
    for (DispatchFile* file : task->files) files.append(FileView(file));
    return 0;
}

int NorixDispatch::GetRealTimeFile(const QString& fileId, RealTimeFile& view) {
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    int result = -1;
    for (DispatchTask* task : m_TaskQueue) {
        std::shared_lock<std::shared_mutex> taskLock(task->lock);
        for (DispatchFile* file : task->files) {
            if (file->fileID != fileId) continue;
            view = FileView(file);
            result = 0;
        }
    }
    return result;
}

int NorixDispatch::UpdateTaskTransferDetail(DispatchTask* task) {
    QStringList ids;
    int fileCount;
    {
        std::shared_lock<std::shared_mutex> taskLock(task->lock);
        fileCount = task->files.size();
        for (DispatchFile* file : task->files) ids << file->fileID;
    }
    const QVector<TransferDetail_t> fresh = QueryTransferDetails(ids);
    int finished = 0;
    if (!fresh.isEmpty()) {
        task->task_startTime = 0;
        task->task_finishTime = 0;
        task->task_totalPauseTime = 0;
        std::shared_lock<std::shared_mutex> taskLock(task->lock);
        for (const TransferDetail_t& detail : fresh) {
            if (DispatchFile* file = FindFile(task, detail.fileId)) StoreDetail(file, detail);
            task->task_startTime = EarlierStart(task->task_startTime, detail.startTime);
            task->task_finishTime = qMax(task->task_finishTime, detail.finishTime);
            task->task_totalPauseTime += static_cast<uint64_t>(detail.pauseTime);
            if (detail.state == Finished) ++finished;
        }
        if (finished < fileCount) {
            task->task_startTime = 0;
            task->task_finishTime = 0;
            task->task_totalPauseTime = 0;
        }
    }
    if (finished == fileCount && task->task_finishTime == 0) task->task_finishTime = 1;
    return 0;
}
