// The view records of stored tasks and files: every kept field, the state the record gives,
// and transfer figures only once finished.
#include <gtest/gtest.h>

#include "dispatch/TaskViews.h"

namespace {

// Builds a heap record that the caller must free with destroy_file. The times are chosen so that
// the pause shows in the result: 110 - 100 - 2 = 8, where ignoring the pause would give 10.
DispatchFile* File(int state) {
    auto* file = new DispatchFile;
    file->fileID = "f1";
    file->fileComposition = 4;
    file->fileName = "a.txt";
    file->fileType = 1;
    file->fileSize = 800;
    file->filePath = "/d/a.txt";
    file->filePath_Abs = "/home/u/d/a.txt";
    file->pkgID = "p1";
    file->title = "title";
    file->projectID = "pr1";
    file->projectName = "Project";
    file->task_id = "t1";
    file->fileState = state;
    file->file_startTime = 100;
    file->file_finishTime = 110;
    file->file_totalPauseTime = 2;
    return file;
}

// Runs the same record through both states, so the state alone decides whether the figures appear.
// The checks are EXPECT rather than ASSERT, so a failed one still reaches destroy_file.
TEST(TaskViews, StoredFileViewKeepsEveryFieldAndFiguresOnlyOnceFinished) {
    for (int state : {Finished, Stopped}) {
        SCOPED_TRACE(state);
        DispatchFile* file = File(state);
        const RealTimeFile view = StoredFileView(*file);
        EXPECT_EQ(view.fileId, "f1");
        EXPECT_EQ(view.fileComposition, 4);
        EXPECT_EQ(view.fileName, "a.txt");
        EXPECT_EQ(view.fileType, 1);
        EXPECT_EQ(view.fileSize, 800u);
        EXPECT_EQ(view.filePath, "/d/a.txt");
        EXPECT_EQ(view.filePathAbs, "/home/u/d/a.txt");
        EXPECT_EQ(view.packageId, "p1");
        EXPECT_EQ(view.title, "title");
        EXPECT_EQ(view.projectId, "pr1");
        EXPECT_EQ(view.projectName, "Project");
        EXPECT_EQ(view.task_id, "t1");
        EXPECT_EQ(view.fileState, state);
        const bool finished = state == Finished;
        EXPECT_EQ(view.durationTime, finished ? 8u : 0u);
        EXPECT_EQ(view.finishSize, finished ? 800u : 0u);
        // 800 over 8 is 100, so the expected 800 includes a factor of eight, as for bytes turned
        // into bits per second.
        EXPECT_EQ(view.bitrate, finished ? 800u : 0u);
        destroy_file(file);
    }
}

// Views one task twice, changing only the second file's state in between.
TEST(TaskViews, StoredTaskViewTakesItsStateFromItsFiles) {
    DispatchTask task;
    task.task_id = "t1";
    task.task_name = "a.txt";
    task.task_type = 1;
    task.task_size = 800;
    task.pkgID = "p1";
    task.fileNum = 2;
    task.fileNumFile = 1;
    task.tgPath = "/gate";
    task.transferFlag = 12;
    task.task_startTime = 100;
    task.task_finishTime = 120;
    task.files = {File(Finished), File(Stopped)};
    RealTimeTask view = StoredTaskView(task);
    EXPECT_EQ(view.taskId, "t1");
    EXPECT_EQ(view.taskName, "a.txt");
    EXPECT_EQ(view.taskType, 1);
    EXPECT_EQ(view.packageId, "p1");
    EXPECT_EQ(view.fileNum, 2);
    EXPECT_EQ(view.fileNumFile, 1);
    EXPECT_EQ(view.tgPath, "/gate");
    EXPECT_EQ(view.transferFlag, 12);
    // One stopped file outweighs the finished one, and the duration stays 0 although the task has
    // a finish time.
    EXPECT_EQ(view.taskState, Stopped);
    EXPECT_EQ(view.durationTime, 0u);

    // The earlier view is a separate record, so it has to be built again to pick up the change.
    task.files[1]->fileState = Finished;
    view = StoredTaskView(task);
    EXPECT_EQ(view.taskState, Finished);
    // 120 - 100 = 20: the pause of 2 in each file is not taken off the task's duration.
    EXPECT_EQ(view.durationTime, 20u);
    // The two files add up to 1600, so 800 can only match the task's own task_size.
    EXPECT_EQ(view.finishSize, 800u);
    for (DispatchFile* file : task.files) destroy_file(file);
}

}  // namespace
