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

int NorixDispatch::GetRealTimeTaskList(QList<RealTimeTask>& tasks) {
    std::unique_lock<std::mutex> locker(m_mutex_queue);
    for (DispatchTask* task : m_TaskQueue) {
        RealTimeTask view = TaskIdentityView(*task);
        view.taskState = cal_taskstate(task);
        QVector<TransferDetail_t> records;
        QStringList changed;
        uint64_t totalSize = 0;
        int fileCount = 0;
        {
            std::shared_lock<std::shared_mutex> taskLock(task->lock);
            fileCount = task->files.size();
            for (DispatchFile* file : task->files) {
                totalSize += file->fileSize;
                if (file->changed == 1) {
                    changed << file->fileID;
                } else {
                    records.append(file->transferDetail);
                }
            }
        }
        const QVector<TransferDetail_t> fresh = QueryTransferDetails(changed);
        {
            std::shared_lock<std::shared_mutex> taskLock(task->lock);
            for (const TransferDetail_t& detail : fresh) {
                if (DispatchFile* file = FindFile(task, detail.fileId)) {
                    // A transferring file is read again at every snapshot.
                    if (cal_filestate(file) != Transferring) file->changed = 0;
                    StoreDetail(file, detail);
                }
                records.append(detail);
            }
        }
        AggregateTaskProgress(records, fileCount, totalSize, view);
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
