/*
 * Builds the view records in two layers: the identity views copy the fields a record keeps, and
 * the stored views start from those copies and add the state. Only a finished record then gets
 * transfer figures, worked out from its start, finish, pause and size.
 */
#include "dispatch/TaskViews.h"

namespace {

// The nine figures of a finished transfer; all zero for anything else.
template <typename View>
void FinishedFigures(View& view, int64_t start, int64_t finish, uint64_t pause, uint64_t size) {
    view.startTime = start;
    view.finishTime = finish;
    view.lastTime = finish;
    view.totalPauseTime = pause;
    // The pause lies within the span from start to finish: start 100, finish 160 and pause 20
    // leave 40. The subtraction is unsigned, so the pause must not exceed the span.
    view.durationTime = static_cast<uint64_t>(finish - start) - pause;
    view.remainTime = 0;
    view.finishSize = size;
    // In bits per unit of duration: 1000 bytes over 40 give 200. A zero duration gives 0 instead
    // of a division by zero.
    view.bitrate = view.durationTime == 0 ? 0 : size * 8 / view.durationTime;
    view.percent = 100.0f;
}

}  // namespace

RealTimeTask TaskIdentityView(const DispatchTask& task) {
    RealTimeTask view;
    view.taskId = task.task_id;
    view.taskName = task.task_name;
    view.taskType = task.task_type;
    view.taskSize = task.task_size;
    view.taskBuildTime = task.task_buildTime;
    view.taskFinishTime = task.task_finishTime;
    view.packageId = task.pkgID;
    view.title = task.title;
    view.projectId = task.projectID;
    view.projectName = task.projectName;
    view.fileNum = task.fileNum;
    view.fileNumFile = task.fileNumFile;
    view.tgPath = task.tgPath;
    view.transferFlag = task.transferFlag;
    return view;
}

RealTimeTask StoredTaskView(DispatchTask& task) {
    RealTimeTask view = TaskIdentityView(task);
    // The state is computed from the task, not read from a field as StoredFileView does for a
    // file.
    view.taskState = cal_taskstate(&task);
    if (view.taskState == Finished) {
        // The full task size is passed as the bytes done, since no progress record is consulted
        // here.
        FinishedFigures(view, task.task_startTime, task.task_finishTime, task.task_totalPauseTime,
                        task.task_size);
    }
    return view;
}

RealTimeFile FileIdentityView(const DispatchFile& file) {
    RealTimeFile view;
    view.fileId = file.fileID;
    view.fileComposition = file.fileComposition;
    view.fileName = file.fileName;
    view.fileType = file.fileType;
    view.fileSize = file.fileSize;
    view.filePath = file.filePath;
    view.filePathAbs = file.filePath_Abs;
    view.packageId = file.pkgID;
    view.title = file.title;
    view.projectId = file.projectID;
    view.projectName = file.projectName;
    view.task_id = file.task_id;
    return view;
}

RealTimeFile StoredFileView(const DispatchFile& file) {
    RealTimeFile view = FileIdentityView(file);
    // Taken straight from the record's field, while the dispatcher's live view asks cal_filestate.
    view.fileState = file.fileState;
    if (file.fileState == Finished) {
        FinishedFigures(view, file.file_startTime, file.file_finishTime, file.file_totalPauseTime,
                        file.fileSize);
    }
    return view;
}
