// The dispatch loop over the fake kit: one file per task, the concurrency limit with slots
// held per file, the kit's answers to a hand-over, the availability poll of downloads on
// the hand-moved clock, download sub-folders, a restart, the stops the user asked for, and
// a start by queue index that stops nobody.
#include <gtest/gtest.h>

#include <QMap>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "DispatchFixture.h"

using nrx::fakekit::FakeKit;
using nrx::fakekit::KitCall;

namespace {

EventInfo_t Info(const QString& fileId, int code = 0) {
    return FakeKit::eventInfo("proj", "pkg", fileId.toStdString(), code);
}

// The tests often check the effect on the very next line without waiting, so they rely on the
// event having been handled when this returns.
void Raise(int event, const QString& fileId, int code = 0) {
    FakeKit::raiseEventOnNewThread(event, Info(fileId, code));
}

// The ids a kit call was given as its text array argument "[a,b,c]".
QStringList IdList(const std::string& text) {
    QString inner = QString::fromStdString(text);
    // Drops the brackets: "[a,b]" has 5 characters, so 3 are taken from position 1, giving "a,b".
    // For "[]" nothing is left, and that case is answered separately because splitting an empty
    // string would give one empty id.
    inner = inner.mid(1, inner.size() - 2);
    return inner.isEmpty() ? QStringList() : inner.split(',');
}

// Answers an availability query offering every id it was asked about.
int OfferAll(const KitCall& call) {
    // The first output is the caller's record array, which needs room for one record per id asked;
    // the second receives the number of records written.
    const QStringList ids = IdList(call.args[0]);
    auto* out = static_cast<FileStat_t*>(call.outputs[0]);
    for (int i = 0; i < ids.size(); ++i) {
        std::memset(&out[i], 0, sizeof out[i]);
        std::snprintf(out[i].fileId, sizeof out[i].fileId, "%s", ids[i].toUtf8().constData());
    }
    *static_cast<int*>(call.outputs[1]) = ids.size();
    return 0;
}

using DispatchLoop = DispatchFixture;

TEST_F(DispatchLoop, DefaultLimitRunsOneFileAtATimeAndServesTheQueueHeadFirst) {
    Make(NRX_UPLOAD);
    AddStarted(NewTestTask("A", 0, 2));
    AddStarted(NewTestTask("B", 0, 1));
    ASSERT_TRUE(WaitFor([] { return CalledWith("NRXC_SendFile").size() == 1; }));
    EXPECT_EQ(CalledWith("NRXC_SendFile"), QStringList({"A-f0"}));
    EXPECT_EQ(dispatch->getConcurrentTaskNum(), 1);

    // The slot comes back when the data is sent, not when it is verified: A-f1 is handed over
    // below while A-f0 still awaits its verification.
    Raise(NRXEVT_UPLOAD_START, "A-f0");
    Raise(NRXEVT_UPLOAD_SENT, "A-f0");
    ASSERT_TRUE(WaitFor([] { return CalledWith("NRXC_SendFile").size() == 2; }));
    Raise(NRXEVT_UPLOAD_VERIFIED, "A-f0");
    Raise(NRXEVT_UPLOAD_SENT, "A-f1");
    ASSERT_TRUE(WaitFor([] { return CalledWith("NRXC_SendFile").size() == 3; }));
    // B gets the slot only after A, at the head of the queue, has no file left to hand over.
    EXPECT_EQ(CalledWith("NRXC_SendFile"), QStringList({"A-f0", "A-f1", "B-f0"}));
    // All of A's data was sent long before; the task finishes only with the verification of its
    // last file.
    Raise(NRXEVT_UPLOAD_VERIFIED, "A-f1");
    ASSERT_TRUE(recorder->WaitUntil([](const std::vector<TaskEventRecord>& events) {
        for (const TaskEventRecord& e : events)
            if (e.taskId == "A" && e.event == UploadTaskFinished) return true;
        return false;
    }));
    EXPECT_EQ(dispatch->TaskQueueSize(), 1);
    DispatchTask stored;
    ASSERT_TRUE(dao->SearchDispatchTask("A", &stored));
    EXPECT_GT(stored.task_finishTime, 0) << "a finished task is never stored as unfinished";
    for (DispatchFile* file : stored.files) EXPECT_EQ(file->fileState, Finished);
    qDeleteAll(stored.files);
}

TEST_F(DispatchLoop, LimitTwoGivesTheSecondSlotToTheNextTask) {
    Make(NRX_UPLOAD, 2);
    // Ten files would fill both slots if one task could take several. A task has one file in
    // flight at a time, so the second slot goes to B.
    AddStarted(NewTestTask("A", 0, 10));
    AddStarted(NewTestTask("B", 0, 1));
    ASSERT_TRUE(WaitFor([] { return CalledWith("NRXC_SendFile").size() == 2; }));
    EXPECT_EQ(CalledWith("NRXC_SendFile"), QStringList({"A-f0", "B-f0"}));
    // Handed over, but no start event was raised, so the task is not yet Transferring.
    EXPECT_EQ(TaskState("A"), Submitted);
}

TEST_F(DispatchLoop, SlotsAreHeldPerFile) {
    Make(NRX_UPLOAD);
    // The kit reports the whole data transfer before it answers the hand-over.
    FakeKit::setScript("NRXC_SendFile", [](const KitCall& call) {
        const QString id = QString::fromStdString(call.args[0]);
        if (id == "A-f0") {
            // Both events arrive while the hand-over call is still running. A slot counted only
            // after the answer would be freed before it was taken, and then stay held.
            FakeKit::raiseEvent(NRXEVT_UPLOAD_START, Info(id));
            FakeKit::raiseEvent(NRXEVT_UPLOAD_SENT, Info(id));
        }
        return id == "A-f1" ? 9 : 0;  // refused: the slot comes back at once
    });
    AddStarted(NewTestTask("A", 0, 3));
    // With a single slot, this call can only happen once A-f0 and A-f1 have both given theirs
    // back. The count of 1 checked next also needs the slot to be taken before the kit is called.
    ASSERT_TRUE(WaitFor([] { return CalledWith("NRXC_SendFile").contains("A-f2"); }));
    EXPECT_EQ(dispatch->getConcurrentTaskNum(), 1);  // A-f2 in flight, nothing leaked

    // A second stop report and a failed verification of a file that holds no slot free
    // nothing that A-f2 holds.
    Raise(NRXEVT_UPLOAD_STOP, "A-f0", 0);
    Raise(NRXEVT_UPLOAD_STOP, "A-f0", 19);
    EXPECT_EQ(dispatch->getConcurrentTaskNum(), 1);
    Raise(NRXEVT_UPLOAD_SENT, "A-f2");
    EXPECT_EQ(dispatch->getConcurrentTaskNum(), 0);
    // A repeated report for a file without a slot must not take the count below zero.
    Raise(NRXEVT_UPLOAD_SENT, "A-f2");
    EXPECT_EQ(dispatch->getConcurrentTaskNum(), 0);
}

// A stop that the kit will retry is handled as state first, slot second. With a slot free,
// the loop hands the file over again in between; the late release must leave that new run
// its slot, or one more file than the limit would run.
TEST_F(DispatchLoop, ARetriedFileHandedOverBeforeItsSlotIsFreedKeepsTheNewSlot) {
    Make(NRX_UPLOAD, 2);
    AddStarted(NewTestTask("A", 0, 1));
    ASSERT_TRUE(WaitFor([] { return CalledWith("NRXC_SendFile").size() == 1; }));
    Raise(NRXEVT_UPLOAD_START, "A-f0");
    QString taskId;
    // Does only the state half of a retried stop; ConcurrentReduce below is the other half.
    // Calling them apart makes sure that the second hand-over falls between the two.
    dispatch->UpdateFileState("A-f0", Waiting, 16, taskId);
    ASSERT_TRUE(WaitFor([] { return CalledWith("NRXC_SendFile").size() == 2; }));
    // This release belongs to the first run. The count stays at 1 for the second run, whose own
    // sent event then brings it to 0.
    dispatch->ConcurrentReduce("A-f0");
    EXPECT_EQ(dispatch->getConcurrentTaskNum(), 1);
    Raise(NRXEVT_UPLOAD_SENT, "A-f0");
    EXPECT_EQ(dispatch->getConcurrentTaskNum(), 0);
}

// One answer of the kit to a hand-over, with the file state and the task's transfer flag expected
// after it.
struct HandOverCase {
    int result;
    int fileState;
    int transferFlag;
};

TEST_F(DispatchLoop, HandOverAnswersSetTheFileState) {
    // Answers 20 and 23 count as success and leave the flag at 0. Of the stopping ones, 12 and -1
    // become the flag themselves, 15 leaves it at 0, and 1006 turns into 2, the code under which a
    // stop is restarted when the network is back.
    const HandOverCase cases[] = {
        {20, Finished, 0}, {23, Transferred, 0}, {12, Stopped, 12},
        {15, Stopped, 0},  {1006, Stopped, 2},   {-1, Stopped, -1},
    };
    // Six slots for six cases, so no case has to wait for the slot of another.
    Make(NRX_UPLOAD, 6);
    QMap<QString, int> answers;
    for (const HandOverCase& c : cases) answers.insert(QString("T%1-f0").arg(c.result), c.result);
    // The map is captured by value because the loop may still call the script after the test body
    // has returned.
    FakeKit::setScript("NRXC_SendFile", [answers](const KitCall& call) {
        return answers.value(QString::fromStdString(call.args[0]));
    });
    for (const HandOverCase& c : cases) {
        const QString id = QString("T%1").arg(c.result);
        DispatchTask* task = NewTestTask(id, 0, 2);
        // With the second file already finished, the answer for the first decides the task alone:
        // 20 closes it at once.
        task->files[1]->fileState = Finished;
        AddStarted(task);
        // A finished task leaves the queue, so its file states can no longer be read there; its
        // event is awaited instead.
        if (c.fileState == Finished) {
            EXPECT_TRUE(recorder->WaitUntil([&](const std::vector<TaskEventRecord>& events) {
                for (const TaskEventRecord& e : events)
                    if (e.taskId == id && e.event == UploadTaskFinished) return true;
                return false;
            }));
            continue;
        }
        // Reading with value(0) copes with an empty list, where an index would be out of range.
        ASSERT_TRUE(WaitFor([&] { return FileStates(id).value(0) == c.fileState; })) << c.result;
        QList<RealTimeTask> tasks;
        dispatch->GetRealTimeTaskList(tasks);
        EXPECT_EQ(tasks.last().transferFlag, c.transferFlag) << c.result;
        // Removing the task keeps the next case's task the last one in the list read above.
        dispatch->RemoveDispatchTask({id});
    }
    EXPECT_EQ(dispatch->getConcurrentTaskNum(), 0);
}

TEST_F(DispatchLoop, RetriedAnswersCountUntilTheFiftiethRetry) {
    Make(NRX_UPLOAD);
    FakeKit::setResult("NRXC_SendFile", 9);
    AddStarted(NewTestTask("A", 0, 1));
    ASSERT_TRUE(WaitFor([this] { return FileStates("A").value(0) == Stopped; }));
    // One first hand-over and fifty retries make 51 calls; the refusal of the last one stops the
    // file.
    EXPECT_EQ(CalledWith("NRXC_SendFile").size(), 51);
    // The host keeps the retry count per file. It is back at 0 once the file is stopped, so a
    // later start does not begin with the retries used up.
    EXPECT_EQ(host.GetFileAbnormalNum("A-f0"), 0);
    QList<RealTimeTask> tasks;
    dispatch->GetRealTimeTaskList(tasks);
    EXPECT_EQ(tasks[0].transferFlag, 9);
}

TEST_F(DispatchLoop, UserStopDuringAnOutageStaysAStop) {
    Make(NRX_UPLOAD);
    AddStarted(NewTestTask("A", 0, 2));
    ASSERT_TRUE(WaitFor([] { return CalledWith("NRXC_SendFile").size() == 1; }));
    Raise(NRXEVT_UPLOAD_START, "A-f0");
    // Set before the stop, so that the user's request and the kit's report both fall into the
    // outage.
    host.outNetwork = true;
    EXPECT_EQ(dispatch->StopDispatchTask("A"), 0);
    EXPECT_EQ(CalledWith("NRXC_StopSendFile"), QStringList({"A-f0"}));
    Raise(NRXEVT_UPLOAD_STOP, "A-f0", 0);  // arrives as code 2 while the network is out
    EXPECT_EQ(FileStates("A"), QList<int>({Stopped, Stopped}));
    host.outNetwork = false;
    // Restarts the tasks that the network stopped. A must not be among them, although its stop was
    // reported with the network code.
    dispatch->StartOutNetworkDispatchTask();
    EXPECT_EQ(FileStates("A"), QList<int>({Stopped, Stopped}));
    EXPECT_EQ(recorder->LastEvent("A"), UploadTaskStopped);
    EXPECT_EQ(dispatch->getConcurrentTaskNum(), 0);

    // A stop by the kit itself during an outage is restarted when the network is back.
    dispatch->StartDispatchTask("A");
    ASSERT_TRUE(WaitFor([] { return CalledWith("NRXC_SendFile").size() == 2; }));
    host.outNetwork = true;
    Raise(NRXEVT_UPLOAD_STOP, "A-f0", 12);
    // The file goes back to Waiting at once instead of Stopped; A-f1 has been waiting since the
    // restart. Nothing is handed over while the network is marked out.
    EXPECT_EQ(FileStates("A"), QList<int>({Waiting, Waiting}));
}

TEST_F(DispatchLoop, RestartLoadsTransferringFilesAsWaiting) {
    // This task is never appended to a dispatcher, so the test owns it and frees it with its files
    // through destroy_task.
    std::unique_ptr<DispatchTask, void (*)(DispatchTask*)> stored(NewTestTask("A", 0, 5),
                                                                  destroy_task);
    ASSERT_TRUE(dao->InsertDispatchTask(stored.get()));
    const int states[] = {Transferring, Transferred, Submitted, Stopped, Finished};
    for (int i = 0; i < 5; ++i) stored->files[i]->fileState = states[i];
    ASSERT_TRUE(dao->UpdateDispatchTask(stored.get()));
    host.outNetwork = true;  // the loop hands nothing over
    Make(NRX_UPLOAD);
    // Transfers that were under way belong to the earlier run, so Transferring, Transferred and
    // Submitted all have to be handed over again. Stopped and Finished are kept as stored.
    EXPECT_EQ(FileStates("A"), QList<int>({Waiting, Waiting, Waiting, Stopped, Finished}));
}

TEST_F(DispatchLoop, PollAsksTwoHundredIdsTwoSecondsApartAndWaitsFiveBeforeTheNext) {
    // Shared between the test and the script, which runs on the dispatcher's thread and can
    // outlive the test body; hence the shared pointer, the mutex and the atomic flag. The clock is
    // reached through the fixture.
    struct Log {
        std::mutex mutex;
        std::vector<std::pair<qint64, int>> queries;  // clock time, ids asked
        std::atomic<bool> offer{false};
    };
    auto log = std::make_shared<Log>();
    FakeKit::setScript("NRXC_GetDownloadableFileInfos", [log, this](const KitCall& call) {
        {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->queries.emplace_back(clock.monotonicMs(), IdList(call.args[0]).size());
        }
        if (log->offer) return OfferAll(call);
        *static_cast<int*>(call.outputs[1]) = 0;
        return 0;
    });
    Make(NRX_DOWNLOAD);
    // 450 ids do not fit into two queries of 200, so one poll needs three: 200, 200 and 50.
    AddStarted(NewTestTask("A", 1, 450));
    ASSERT_TRUE(recorder->WaitUntil([](const std::vector<TaskEventRecord>& events) {
        for (const TaskEventRecord& e : events)
            if (e.event == DownloadNotDownloadable) return true;
        return false;
    }));
    // Only the first four queries are checked below, so it does not matter how many empty polls
    // pass before the loop sees this flag.
    log->offer = true;
    ASSERT_TRUE(WaitFor([] { return CalledWith("NRXC_ReceiveFile").size() == 1; }));
    // The loop may still be polling for the remaining files, so the list is read under the lock.
    std::lock_guard<std::mutex> lock(log->mutex);
    const std::vector<std::pair<qint64, int>>& queries = log->queries;
    ASSERT_GE(queries.size(), 4u);
    EXPECT_EQ(queries[0].second, 200);
    EXPECT_EQ(queries[1].second, 200);
    EXPECT_EQ(queries[2].second, 50);
    // With the first query at time t, the others follow at t + 2000, t + 4000 and, as the start of
    // the next poll, t + 9000.
    EXPECT_EQ(queries[1].first - queries[0].first, 2000);
    EXPECT_EQ(queries[2].first - queries[1].first, 2000);
    // The last query is followed by the verdict at once (nothing offered); the next poll
    // waits five seconds.
    EXPECT_EQ(queries[3].first - queries[2].first, 5000);
    EXPECT_EQ(queries[3].second, 200);
}

// On a clock whose pauses never run out, a hand-over can only come from the loop being
// woken: by a task added and started, by a slot freed by a retried stop, and by the
// restart of tasks when the network is back.
TEST_F(DispatchLoop, AnIdleLoopWakesWhenATaskIsAddedASlotFreesOrTheNetworkIsBack) {
    // Downloads are handed over only once they are offered; uploads do not ask.
    FakeKit::setScript("NRXC_GetDownloadableFileInfos", OfferAll);
    clock.setStill(true);
    clock.setTimerMs(3600 * 1000);
    for (const int direction : {NRX_UPLOAD, NRX_DOWNLOAD}) {
        SCOPED_TRACE(direction);
        // Each direction has its own kit function, so the counts of 1, 2 and 3 hold in the second
        // round without clearing the recorded calls.
        const std::string handOver = direction == NRX_UPLOAD ? "NRXC_SendFile" : "NRXC_ReceiveFile";
        const int stop = direction == NRX_UPLOAD ? NRXEVT_UPLOAD_STOP : NRXEVT_DOWNLOAD_STOP;
        const QString task = direction == NRX_UPLOAD ? "U" : "D";
        Make(direction, 2);
        AddStarted(NewTestTask(task, direction, 1));
        ASSERT_TRUE(WaitFor([&] { return CalledWith(handOver).size() == 1; }));
        // Code 16 is a stop to be retried: the file waits again and its slot comes free, which has
        // to wake the loop for the second hand-over.
        Raise(stop, task + "-f0", 16);
        ASSERT_TRUE(WaitFor([&] { return CalledWith(handOver).size() == 2; }));

        host.outNetwork = true;
        Raise(stop, task + "-f0", 16);
        // Waits until the stop has been handled with the network still out; otherwise the loop
        // could take the file again without the wake-up tested next.
        ASSERT_TRUE(WaitFor([&] { return dispatch->getConcurrentTaskNum() == 0; }));
        host.outNetwork = false;
        dispatch->StartOutNetworkDispatchTask();
        ASSERT_TRUE(WaitFor([&] { return CalledWith(handOver).size() == 3; }));
        EXPECT_EQ(clock.monotonicMs(), 0) << "no pause ran out";
        // Ends this dispatcher's thread before Make builds the one for the other direction.
        dispatch.reset();
    }
}

TEST_F(DispatchLoop, PollWhoseQueriesFailOnTheNetworkGivesNoVerdict) {
    auto queries = std::make_shared<std::atomic<int>>(0);
    FakeKit::setScript("NRXC_GetDownloadableFileInfos", [queries](const KitCall&) {
        ++*queries;
        // The same code that makes a hand-over end with the network flag 2. It says nothing about
        // whether the files can be downloaded.
        return 1006;
    });
    Make(NRX_DOWNLOAD);
    AddStarted(NewTestTask("A", 1, 3));
    // Three ids fit into one query, so waiting for five gives a wrong verdict on an earlier
    // failure time to appear in the recorder.
    ASSERT_TRUE(WaitFor([&] { return *queries >= 5; }));
    for (const TaskEventRecord& e : recorder->Events()) EXPECT_NE(e.event, DownloadNotDownloadable);
}

TEST_F(DispatchLoop, DownloadSubFoldersAreSafeNamesFromTheServer) {
    FakeKit::setScript("NRXC_GetDownloadableFileInfos", OfferAll);
    FakeKit::setScript("NRXC_GetPackageInfo", [](const KitCall& call) {
        auto* package = static_cast<PackageStat_t*>(call.outputs[0]);
        // Holds a path separator and a line break, and the sender name below is the parent folder,
        // so neither can be used as a folder name as it stands.
        std::snprintf(package->projectName, sizeof package->projectName, "a/b\n");
        std::snprintf(package->senderName, sizeof package->senderName, "..");
        return 0;
    });
    host.SetUserName("../evil");
    host.subDirAccount = true;
    host.subDirWorkspace = true;
    host.subDirSender = true;
    Make(NRX_DOWNLOAD, 1, "/dl");
    AddStarted(NewTestTask("A", 1, 1));
    ASSERT_TRUE(WaitFor([] { return FakeKit::callsTo("NRXC_ReceiveFile").size() == 1; }));
    // Account, workspace and sender each add one level. Dots and slashes in "../evil" become three
    // underscores, "a/b" becomes "a_b" without its line break, and ".." becomes "__", so no name
    // adds a level or leads out of /dl.
    EXPECT_EQ(FakeKit::callsTo("NRXC_ReceiveFile")[0].args[1], "/dl/___evil/a_b/__");
}

TEST_F(DispatchLoop, LoweringTheLimitStopsTheTasksNearestTheQueueEnd) {
    Make(NRX_UPLOAD, 3);
    for (const char* id : {"A", "B", "C"}) AddStarted(NewTestTask(id, 0, 2));
    ASSERT_TRUE(WaitFor([] { return CalledWith("NRXC_SendFile").size() == 3; }));
    for (const char* id : {"A-f0", "B-f0", "C-f0"}) Raise(NRXEVT_UPLOAD_START, id);
    // The limit is unchanged and all three slots are in use, so no task has to stop.
    dispatch->SetMaxConcurrentNum(3);
    EXPECT_TRUE(CalledWith("NRXC_StopSendFile").isEmpty());
    dispatch->SetMaxConcurrentNum(1);
    // Going from three to one stops two tasks, from the end of the queue: C, then B. A keeps its
    // slot, and the second files were never handed over, so the kit is not asked to stop them.
    EXPECT_EQ(CalledWith("NRXC_StopSendFile"), QStringList({"C-f0", "B-f0"}));
}

TEST_F(DispatchLoop, IndexZeroStartsTheTaskAndLeavesTheRunningOneRunning) {
    Make(NRX_UPLOAD);
    AddStarted(NewTestTask("A", 0, 1));
    ASSERT_TRUE(WaitFor([] { return CalledWith("NRXC_SendFile").size() == 1; }));
    Raise(NRXEVT_UPLOAD_START, "A-f0");
    ASSERT_TRUE(WaitFor([this] { return TaskState("A") == Transferring; }));
    DispatchTask* second = NewTestTask("B", 0, 1);
    ASSERT_TRUE(dao->InsertDispatchTask(second));
    // Appended without a start, so B is in the queue but Stopped until the index call below.
    dispatch->AppendDispatchTask(second);
    ASSERT_EQ(TaskState("B"), Stopped);

    EXPECT_EQ(dispatch->SetDispatchTaskIndex(0, "B"), 0);
    // B now waits for the only slot, which A holds until its own file is done.
    EXPECT_EQ(TaskState("B"), Waiting);
    EXPECT_EQ(TaskState("A"), Transferring);
    EXPECT_TRUE(CalledWith("NRXC_StopSendFile").isEmpty()) << "all slots busy, none freed";
}

TEST_F(DispatchLoop, ClosingEndsTheThreadAndStoresTheQueue) {
    Make(NRX_UPLOAD);
    AddStarted(NewTestTask("A", 0, 2));
    ASSERT_TRUE(WaitFor([] { return CalledWith("NRXC_SendFile").size() == 1; }));
    // Destroying the dispatcher ends its loop, so the calls and the stored rows checked below no
    // longer change.
    dispatch.reset();
    EXPECT_TRUE(CalledWith("NRXC_StopSendFile").contains("A-f0"));
    QList<DispatchTask*> unfinished;
    ASSERT_TRUE(dao->SearchDispatchTask(NRX_UPLOAD, false, &unfinished));
    EXPECT_EQ(unfinished.size(), 1);
    // The search allocates each task it returns, so the test frees them together with their files.
    for (DispatchTask* task : unfinished) destroy_task(task);
}

}  // namespace
