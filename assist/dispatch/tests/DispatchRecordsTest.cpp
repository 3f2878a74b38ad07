// The task state derived from file states, and freeing records.
#include <gtest/gtest.h>

#include <QDateTime>

#include <vector>

#include "dispatch/DispatchRecords.h"

namespace {

DispatchTask* TaskWith(const std::vector<int>& states) {
    auto* task = new DispatchTask;
    for (int state : states) {
        auto* file = new DispatchFile;
        file->fileState = state;
        task->files.append(file);
    }
    return task;
}

struct StateCase {
    std::vector<int> files;
    int expected;
};

TEST(CalTaskState, DerivesTheTaskStateFromItsFiles) {
    const StateCase cases[] = {
        {{}, Finished},
        {{Finished}, Finished},
        {{Finished, Finished, Finished}, Finished},
        {{Waiting}, Waiting},
        {{Finished, Stopped}, Stopped},
        {{Finished, Transferred}, Transferred},
        {{Waiting, Submitted}, Submitted},
        {{Submitted, Transferring}, Transferring},
        {{Stopped, Transferring, Waiting}, Transferring},
        {{Stopped, Waiting}, Waiting},
        {{Stopped, Transferred}, Stopped},
        {{Finished, 9}, Stopped},
        {{-1}, Stopped},
        {{7, Waiting}, Waiting},
        {{7, Transferred}, Transferred},
    };
    for (const StateCase& c : cases) {
        DispatchTask* task = TaskWith(c.files);
        EXPECT_EQ(cal_taskstate(task), c.expected) << ::testing::PrintToString(c.files);
        destroy_task(task);
    }
}

TEST(CalTaskState, StampsTheFinishTimeOnceOnly) {
    DispatchTask* empty = TaskWith({});
    const int64_t before = QDateTime::currentSecsSinceEpoch();
    EXPECT_EQ(cal_taskstate(empty), Finished);
    EXPECT_GE(empty->task_finishTime, before);
    EXPECT_LE(empty->task_finishTime, QDateTime::currentSecsSinceEpoch());
    destroy_task(empty);

    DispatchTask* done = TaskWith({Finished, Finished});
    done->task_finishTime = 1234;
    EXPECT_EQ(cal_taskstate(done), Finished);
    EXPECT_EQ(done->task_finishTime, 1234);
    destroy_task(done);

    DispatchTask* open = TaskWith({Finished, Waiting});
    EXPECT_EQ(cal_taskstate(open), Waiting);
    EXPECT_EQ(open->task_finishTime, 0);
    destroy_task(open);
}

TEST(Records, UpdateMarksTheFileChangedAndDestroySkipsNullFiles) {
    DispatchTask* task = TaskWith({Waiting});
    update_filestate(task->files[0], Submitted);
    EXPECT_EQ(cal_filestate(task->files[0]), Submitted);
    EXPECT_EQ(task->files[0]->changed, 1);
    task->files.append(nullptr);
    destroy_task(task);
    destroy_task(nullptr);
}

}  // namespace
