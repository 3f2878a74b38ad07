/*
 * Folds the progress records of one task's files into the task's view in a single pass, then
 * derives rate, percent and remaining time from the sums. The clamps come last because the derived
 * figures need the sums as they were added up.
 */
#include "dispatch/ProgressAggregate.h"

int64_t EarlierStart(int64_t current, int64_t start) {
    if (current == 0) return start;
    return start > 0 && start < current ? start : current;
}

void AggregateTaskProgress(const QVector<TransferDetail_t>& records, int fileCount,
                           uint64_t totalSize, RealTimeTask& task) {
    int finished = 0;
    for (const TransferDetail_t& r : records) {
        task.startTime = EarlierStart(task.startTime, r.startTime);
        task.finishTime = qMax(task.finishTime, r.finishTime);
        task.lastTime = qMax(task.lastTime, r.lastTime);
        task.totalPauseTime += static_cast<uint64_t>(r.pauseTime);
        task.durationTime += static_cast<uint64_t>(r.elapsed);
        task.remainTime += static_cast<uint64_t>(r.remaining);
        task.finishSize += r.bytesDone;
        if (r.state == Finished) ++finished;
        if (r.state == Transferring) task.bitrate = r.bitRate;
    }
    // One unfinished file is enough to leave the task without a finish time, whatever the others
    // report.
    if (finished < fileCount) task.finishTime = 0;
    // With no rate from a transferring file, the average stands in: 1000 bytes over a duration of
    // 4 give 2000.
    if (task.bitrate == 0)
        task.bitrate = task.durationTime != 0 ? task.finishSize * 8 / task.durationTime : 0;
    // Decided by count, not bytes, so a task of empty files still reaches 100.
    if (finished == fileCount) {
        task.percent = 100.0f;
    } else {
        task.percent = totalSize == 0 ? 0.0f
                                      : static_cast<float>(static_cast<double>(task.finishSize) *
                                                           100.0 / static_cast<double>(totalSize));
    }
    // Replaces the summed remaining times: 3000 bytes in total, 1000 done and a rate of 2000 give
    // 16000 / 2000 = 8. The sum stays only while the rate is 0.
    if (task.bitrate != 0) {
        // More bytes done than the task holds leave nothing to move, not a wrapped count.
        const uint64_t left = task.finishSize < totalSize ? totalSize - task.finishSize : 0;
        task.remainTime = left * 8 / task.bitrate;
    }
    if (task.startTime < 0) task.startTime = 0;
    if (task.finishTime < 0) task.finishTime = 0;
    if (task.lastTime < 0) task.lastTime = 0;
    if (task.finishSize > task.taskSize) task.finishSize = 0;
    if (task.percent < 0.0f || task.percent > 100.0f) task.percent = 0.0f;
}
