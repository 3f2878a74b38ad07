#include "dispatch/DispatchRecords.h"

#include <mutex>

#include "base/Clock.h"

int cal_taskstate(DispatchTask* task) {
    int counts[6] = {0, 0, 0, 0, 0, 0};
    int total = 0;
    {
        std::shared_lock<std::shared_mutex> locker(task->lock);
        total = task->files.size();
        for (DispatchFile* file : task->files) {
            if (!file) continue;
            const int state = cal_filestate(file);
            if (state >= Waiting && state <= Submitted) ++counts[state];
        }
    }
    if (counts[Transferring] > 0) return Transferring;
    if (counts[Submitted] > 0) return Submitted;
    if (counts[Waiting] > 0) return Waiting;
    if (counts[Stopped] > 0) return Stopped;
    if (counts[Transferred] > 0) return Transferred;
    if (counts[Finished] != total) return Stopped;
    if (task->task_finishTime == 0) task->task_finishTime = nrx::currentClock().epochSeconds();
    return Finished;
}

int cal_filestate(DispatchFile* file) {
    std::shared_lock<std::shared_mutex> locker(file->lock);
    return file->fileState;
}

void update_filestate(DispatchFile* file, int state) {
    std::unique_lock<std::shared_mutex> locker(file->lock);
    file->fileState = state;
    file->changed = 1;
    ++file->stateUpdates;
}

void destroy_file(DispatchFile* file) {
    delete file;
}

void destroy_task(DispatchTask* task) {
    if (!task) return;
    for (DispatchFile* file : task->files) destroy_file(file);
    delete task;
}
