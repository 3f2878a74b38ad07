// Queue operations, file-state updates with their task events, and the real-time views,
// on a dispatcher whose loop hands nothing over (the network is marked out).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "DispatchFixture.h"

using nrx::fakekit::FakeKit;
using nrx::fakekit::KitCall;

namespace {

class DispatchQueue : public DispatchFixture {
protected:
    void SetUp() override {
        host.outNetwork = true;
        Make(NRX_UPLOAD);
    }
    // Queues a task whose files have the given states.
    void Queue(const QString& id, const QList<int>& states, const QString& tgPath = "") {
        DispatchTask* task = NewTestTask(id, 0, states.size());
        for (int i = 0; i < states.size(); ++i) task->files[i]->fileState = states[i];
        task->tgPath = tgPath;
        ASSERT_TRUE(dao->InsertDispatchTask(task));
        dispatch->AppendDispatchTask(task);
    }
    QStringList Order() {
        QList<RealTimeTask> tasks;
        dispatch->GetRealTimeTaskList(tasks);
        QStringList ids;
        for (const RealTimeTask& t : tasks) ids << t.taskId;
        return ids;
    }
    int Flag(const QString& id) {
        QList<RealTimeTask> tasks;
        dispatch->GetRealTimeTaskList(tasks);
        for (const RealTimeTask& t : tasks)
            if (t.taskId == id) return t.transferFlag;
        return -100;
    }
    // Events since the last call.
    std::vector<TaskEventRecord> NewEvents() {
        std::vector<TaskEventRecord> all = recorder->Events();
        std::vector<TaskEventRecord> fresh(all.begin() + static_cast<long>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }
    int Update(const QString& fileId, int state, int error = 0) {
        QString taskId = "unchanged";
        dispatch->UpdateFileState(fileId, state, error, taskId);
        lastTaskId = taskId;
        return 0;
    }

    QString lastTaskId;

private:
    size_t seen_ = 0;
};

// The file ids of a progress query, in its order.
QStringList AskedIds(const KitCall& call) {
    const QString ids = QString::fromStdString(call.args[1]);
    return ids.mid(1, ids.size() - 2).split(',');
}

// Answers a progress query with one record per file: started at 100, 10 bytes done at 4000
// bit/s, in the state stateOf gives.
int AnswerProgress(const KitCall& call, const std::function<int(const QString&)>& stateOf) {
    const QStringList ids = AskedIds(call);
    auto* out = static_cast<TransferDetail_t*>(call.outputs[0]);
    for (int i = 0; i < ids.size(); ++i) {
        std::memset(&out[i], 0, sizeof out[i]);
        std::snprintf(out[i].fileId, sizeof out[i].fileId, "%s", ids[i].toUtf8().constData());
        out[i].startTime = 100;
        out[i].bytesDone = 10;
        out[i].bitRate = 4000;
        out[i].state = stateOf(ids[i]);
    }
    *static_cast<int*>(call.outputs[1]) = ids.size();
    return 0;
}

MATCHER_P3(Ev, taskId, event, error, "") {
    return arg.taskId == taskId && arg.event == event && arg.error == error;
}
MATCHER_P2(Moved, taskId, position, "") {
    return arg.taskId == taskId && arg.event == UploadTaskMoved && arg.paramint == position;
}

TEST_F(DispatchQueue, MovesReportTheNewPosition) {
    for (const char* id : {"A", "B", "C", "D"}) Queue(id, {Stopped});
    EXPECT_EQ(dispatch->MoveDispatchTask2Up("A"), -1);
    EXPECT_EQ(dispatch->MoveDispatchTask2Down("D"), -1);
    EXPECT_EQ(dispatch->MoveDispatchTask2Up("X"), -1);
    EXPECT_TRUE(NewEvents().empty());
    EXPECT_EQ(dispatch->MoveDispatchTask2Begin("A"), 0);
    EXPECT_EQ(dispatch->MoveDispatchTask2Down("A"), 0);
    EXPECT_EQ(dispatch->MoveDispatchTask2End("C"), 0);
    EXPECT_EQ(dispatch->SetDispatchTaskIndex(4, "B"), -1);
    EXPECT_EQ(dispatch->SetDispatchTaskIndex(2, "B"), 0);
    EXPECT_THAT(NewEvents(),
                ::testing::ElementsAre(Moved("A", 0), Moved("A", 1), Moved("C", 3), Moved("B", 2)));
    EXPECT_EQ(Order(), QStringList({"A", "D", "B", "C"}));
    dispatch->MoveDispatchTask(3, "A");
    EXPECT_EQ(Order(), QStringList({"D", "B", "C", "A"}));
    dispatch->MoveDispatchTask(1, "A");  // nothing in flight: stays
    EXPECT_EQ(Order(), QStringList({"D", "B", "C", "A"}));
    EXPECT_TRUE(NewEvents().empty());
}

// A move's event leaves before the event of a finish that follows the move: the page keeps
// the latest event per task, and a move after "finished" would show a closed task as queued.
TEST_F(DispatchQueue, AMoveEventNeverFollowsTheFinishOfItsTask) {
    Queue("A", {Stopped});
    Queue("B", {Transferring});
    std::vector<int> events;  // of B, in the order the page would get them
    std::thread finisher;
    std::promise<void> finished;
    QObject::connect(
        dispatch.get(), &NorixDispatch::event_task, dispatch.get(),
        [&](const QString& taskId, int, int event, int) {
            if (taskId != "B") return;
            if (event == UploadTaskMoved && !finisher.joinable()) {
                // The kit verifies B's last file while the move's event is on its way.
                finisher = std::thread([&] {
                    Update("B-f0", Finished);
                    finished.set_value();
                });
                finished.get_future().wait_for(std::chrono::milliseconds(200));
            }
            events.push_back(event);
        },
        Qt::DirectConnection);
    EXPECT_EQ(dispatch->MoveDispatchTask2Up("B"), 0);
    finisher.join();
    EXPECT_EQ(events, std::vector<int>({UploadTaskMoved, UploadTaskFinished}));
}

TEST_F(DispatchQueue, FileUpdatesRaiseTheTaskStateEvent) {
    Queue("A", {Waiting, Waiting});
    Update("nobody", Stopped, 5);
    EXPECT_EQ(lastTaskId, "unchanged");
    EXPECT_TRUE(NewEvents().empty());

    Update("A-f0", Stopped, 12);  // the other file still waits
    EXPECT_EQ(lastTaskId, "A");
    EXPECT_THAT(NewEvents(), ::testing::ElementsAre(Ev("A", UploadTaskWaiting, 0)));
    EXPECT_EQ(Flag("A"), 12);
    Update("A-f1", Waiting, 16);  // a retry leaves the flag
    EXPECT_EQ(Flag("A"), 12);
    Update("A-f1", Transferring);
    Update("A-f1", Transferring);
    Update("A-f1", Finished);  // the other file is stopped
    EXPECT_THAT(
        NewEvents(),
        ::testing::ElementsAre(Ev("A", UploadTaskWaiting, 0), Ev("A", UploadTaskTransferring, 0),
                               Ev("A", UploadTaskTransferring, 0), Ev("A", UploadTaskStopped, 0)));
    Update("A-f0", Transferred);
    EXPECT_THAT(NewEvents(), ::testing::ElementsAre(Ev("A", UploadTaskTransferred, 0)));
    Update("A-f1", Stopped, 7);  // finished stays finished
    EXPECT_THAT(NewEvents(), ::testing::ElementsAre(Ev("A", UploadTaskTransferred, 0)));

    bool storedAtFinish = false;
    QObject::connect(
        dispatch.get(), &NorixDispatch::event_task, dispatch.get(),
        [&](const QString&, int, int event, int) {
            DispatchTask row;
            if (event == UploadTaskFinished)
                storedAtFinish = dao->SearchDispatchTask("A", &row) && row.task_finishTime > 0;
            qDeleteAll(row.files);
        },
        Qt::DirectConnection);
    Update("A-f0", Finished);
    EXPECT_TRUE(storedAtFinish) << "closed and stored before the finished event";
    EXPECT_EQ(dispatch->TaskQueueSize(), 0);
    DispatchTask stored;
    ASSERT_TRUE(dao->SearchDispatchTask("A", &stored));
    EXPECT_GT(stored.task_finishTime, 0);
    EXPECT_EQ(stored.files[0]->fileState, Finished);
    EXPECT_EQ(stored.files[1]->fileState, Finished);
    qDeleteAll(stored.files);
}

TEST_F(DispatchQueue, StartAndStopByRequest) {
    Queue("A", {Transferring, Waiting, Waiting});
    Queue("W", {Waiting});
    EXPECT_EQ(dispatch->StartDispatchTask("W"), 0);
    EXPECT_EQ(dispatch->StartDispatchTask("X"), -1);
    EXPECT_EQ(dispatch->StopDispatchTask("X"), -1);
    EXPECT_EQ(dispatch->StopDispatchTask("A"), 0);
    EXPECT_EQ(CalledWith("NRXC_StopSendFile"), QStringList({"A-f0"}));
    EXPECT_EQ(FileStates("A"), QList<int>({Transferring, Stopped, Stopped}));
    EXPECT_TRUE(NewEvents().empty()) << "transferring until the kit reports the stop";
    Update("A-f0", Waiting, 16);  // the kit's report, even as a retry, is a stop now
    EXPECT_THAT(NewEvents(), ::testing::ElementsAre(Ev("A", UploadTaskStopped, 0)));
    EXPECT_EQ(dispatch->StartDispatchTask("A"), 0);
    EXPECT_EQ(FileStates("A"), QList<int>({Waiting, Waiting, Waiting}));
    EXPECT_THAT(NewEvents(), ::testing::ElementsAre(Ev("A", UploadTaskWaiting, 0)));
}

TEST_F(DispatchQueue, NetworkStopsRestartWhenTheNetworkIsBack) {
    Queue("A", {Waiting});
    Queue("B", {Waiting});
    Update("A-f0", Stopped, 2);
    dispatch->StopDispatchTask("B");
    NewEvents();
    dispatch->StartOutNetworkDispatchTask();
    EXPECT_EQ(FileStates("A"), QList<int>({Waiting}));
    EXPECT_EQ(FileStates("B"), QList<int>({Stopped}));
    EXPECT_THAT(NewEvents(), ::testing::ElementsAre(Ev("A", UploadTaskWaiting, 0)));
}

TEST_F(DispatchQueue, RemovingFilesAndTasks) {
    Queue("A", {Finished, Submitted}, "/gate");
    Queue("B", {Waiting});
    EXPECT_EQ(dispatch->GetFileTgPath("A-f1"), "/gate");
    EXPECT_EQ(dispatch->GetFileTgPath("B-f0"), "");
    EXPECT_TRUE(dispatch->FileIsInTaskQueue({"x", "B-f0"}));
    EXPECT_EQ(dispatch->RemoveDispatchFile("X", {"A-f0"}), 0);
    EXPECT_EQ(dispatch->RemoveDispatchFile("A", {"A-f1"}), 0);
    EXPECT_EQ(CalledWith("NRXC_StopSendFile"), QStringList({"A-f1"}));
    EXPECT_EQ(dispatch->TaskQueueSize(), 1) << "only finished files left: closed";
    EXPECT_TRUE(NewEvents().empty());
    DispatchTask stored;
    ASSERT_TRUE(dao->SearchDispatchTask("A", &stored));
    EXPECT_GT(stored.task_finishTime, 0);
    qDeleteAll(stored.files);
    dispatch->RemoveDispatchTask({"B"});
    EXPECT_EQ(dispatch->TaskQueueSize(), 0);
    EXPECT_FALSE(dispatch->FileIsInTaskQueue({"B-f0"}));
    QList<RealTimeFile> files;
    EXPECT_EQ(dispatch->GetRealTimeFileList("B", files), -1);
}

TEST_F(DispatchQueue, SnapshotsReadTheKitForChangedFilesAndSampleTransferringTasks) {
    std::atomic<int> asked{0};
    FakeKit::setScript("NRXC_GetFilesTransferDetail", [&](const KitCall& call) {
        asked += AskedIds(call).size();
        return AnswerProgress(
            call, [](const QString& id) { return id == "A-f0" ? Transferring : Waiting; });
    });
    Queue("A", {Transferring, Waiting});
    Queue("B", {Waiting});
    for (int round = 0; round < 3; ++round) {
        QList<RealTimeTask> tasks;
        dispatch->GetRealTimeTaskList(tasks);
        ASSERT_EQ(tasks.size(), 2);
        EXPECT_EQ(tasks[0].bitrate, 4000u);
        EXPECT_EQ(tasks[0].finishSize, 20u);
    }
    EXPECT_EQ(asked.load(), 3 + 2) << "the transferring file every time, the others once";
    const auto samples = host.BitRates();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples.at("A"), std::vector<qint32>({4000, 4000, 4000}));

    RealTimeFile file;
    ASSERT_EQ(dispatch->GetRealTimeFile("A-f0", file), 0);
    EXPECT_EQ(file.startTime, 100);
    EXPECT_EQ(file.fileState, Transferring);
    EXPECT_EQ(dispatch->GetRealTimeFile("nobody", file), -1);
}

// The kit's progress query may wait on the server: a record the kit loads from there holds
// up its other record reads. Meanwhile the queue serves the page's commands and the kit's
// reports, whether the query is a snapshot's or that of a task being closed.
enum class QueryOf { Snapshot, TaskClose };

const char* Name(QueryOf query) {
    return query == QueryOf::Snapshot ? "Snapshot" : "TaskClose";
}

void PrintTo(QueryOf query, std::ostream* out) {
    *out << Name(query);
}

class HeldProgressQuery : public DispatchQueue, public ::testing::WithParamInterface<QueryOf> {
protected:
    // The first query waits until the test releases it (at most 10 s, so that a queue lock held
    // across it fails the test instead of hanging it); every query answers a record per file.
    struct Hold {
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> first{true};
        std::atomic<bool> heldToTheEnd{false};
    };

    void SetUp() override {
        DispatchQueue::SetUp();
        std::shared_ptr<Hold> hold = hold_;
        FakeKit::setScript("NRXC_GetFilesTransferDetail", [hold](const KitCall& call) {
            if (hold->first.exchange(false)) {
                hold->entered.set_value();
                hold->heldToTheEnd =
                    hold->released.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            }
            return AnswerProgress(call, [](const QString&) { return Transferring; });
        });
    }

    std::shared_ptr<Hold> hold_ = std::make_shared<Hold>();
};

TEST_P(HeldProgressQuery, TheQueueServesMeanwhile) {
    Queue("A", {Transferred});
    Queue("B", {Stopped});
    std::thread asking([this] {
        if (GetParam() == QueryOf::Snapshot) {
            QList<RealTimeTask> tasks;
            dispatch->GetRealTimeTaskList(tasks);
        } else {
            QString taskId;
            dispatch->UpdateFileState("A-f0", Finished, 0, taskId);
        }
    });
    hold_->entered.get_future().wait();
    EXPECT_EQ(dispatch->StartDispatchTask("B"), 0);
    EXPECT_EQ(dispatch->MoveDispatchTask2Begin("B"), 0);
    QList<RealTimeFile> files;
    EXPECT_EQ(dispatch->GetRealTimeFileList("B", files), 0);
    Update("B-f0", Transferring);
    EXPECT_EQ(dispatch->StopDispatchTask("B"), 0);
    Update("A-f0", Stopped);  // a report that overtakes the snapshot's read of A
    hold_->release.set_value();
    asking.join();
    EXPECT_TRUE(hold_->heldToTheEnd) << "a command waited for the kit's progress query";

    if (GetParam() == QueryOf::TaskClose) {
        EXPECT_EQ(dispatch->TaskQueueSize(), 1);
        DispatchTask stored;
        ASSERT_TRUE(dao->SearchDispatchTask("A", &stored));
        EXPECT_GT(stored.task_finishTime, 0);
        qDeleteAll(stored.files);
        EXPECT_EQ(recorder->LastEvent("A"), UploadTaskFinished);
        return;
    }
    // The record read before A's stop is not kept: the next snapshot reads A's file again.
    FakeKit::forgetCalls();
    QList<RealTimeTask> tasks;
    dispatch->GetRealTimeTaskList(tasks);
    QStringList asked;
    for (const KitCall& call : FakeKit::callsTo("NRXC_GetFilesTransferDetail"))
        asked << AskedIds(call);
    EXPECT_TRUE(asked.contains("A-f0")) << asked.join(',').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Queries, HeldProgressQuery,
                         ::testing::Values(QueryOf::Snapshot, QueryOf::TaskClose),
                         [](const ::testing::TestParamInfo<QueryOf>& info) {
                             return std::string(Name(info.param));
                         });

}  // namespace
