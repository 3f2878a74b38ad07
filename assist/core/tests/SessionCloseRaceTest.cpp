// Close and activation racing against everything else that reaches the session's parts: kit
// events on the kit's threads, the web page's calls on connection threads and the queued
// task events on the GUI thread. Built to run under the thread sanitizer (make test-tsan),
// which reports any use of a freed dispatcher, store or context, and any unguarded access.
#include "CoreFixture.h"
#include "DispatchTestKit.h"

#include "core/WebPageEvents.h"
#include "dispatch/DispatchRecords.h"
#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"

#include <QCoreApplication>

#include <atomic>
#include <thread>
#include <vector>

using nrx::fakekit::FakeKit;

namespace {

class SessionCloseRaceTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        FakeKit::setOptionText(NRXOPT_USER_ID, "u7");
    }
    int activate(NorixCore& core) {
        QString appVersion, activeKey;
        int taskNumber = 0;
        return core.ActiveApp(1, "127.0.0.1", 8443, "TOKEN", 0, 0, appVersion, activeKey,
                              taskNumber);
    }
    // Twelve rounds of close and activation on this thread while the threads run, then
    // stops them and closes.
    void CloseAndReopenWhileRunning(NorixCore& core, std::atomic<bool>& done,
                                    std::vector<std::thread>& threads) {
        UserSession& session = core.Session();
        for (int round = 0; round < 12 && core.IsActive(); ++round) {
            // Each session gets queued work, so events and calls find tasks to move. Only
            // this thread closes, so the parts it appends to stay alive meanwhile.
            session.Parts().upload->AppendDispatchTask(NewTestTask("T1", 0, 2));
            session.Parts().download->AppendDispatchTask(NewTestTask("T2", 1, 2));
            QCoreApplication::processEvents();
            EXPECT_EQ(core.CloseActiveApp(0), 0);
            QCoreApplication::processEvents();
            EXPECT_EQ(activate(core), 0);
        }
        done = true;
        for (std::thread& thread : threads) thread.join();
        NorixCore::SetOutNetwork(false);
        QCoreApplication::processEvents();
        EXPECT_EQ(core.CloseActiveApp(0), 0);
    }
};

// What the local API does on its connection threads, one call per step, whatever the
// session's state; the answers are only checked to be among the documented ones.
void PageCall(NorixCore& core, unsigned step) {
    QList<RealTimeTask> tasks;
    QList<TaskEvent> taskEvents;
    QList<PackageEvent> packageEvents;
    RealTimeTask task;
    QList<RealTimeFile> files;
    int total = 0;
    int result = 0;
    switch (step % 8) {
        case 0:
            result = core.KeepAlive(packageEvents, taskEvents, tasks);
            break;
        case 1:
            result = core.GetAliveInfo(taskEvents, tasks);
            break;
        case 2:
            result = core.GetUnfinishedUploadTaskList(1, 20, &total, tasks);
            break;
        case 3:
            result = core.GetFinishedTaskList(1, 20, &total, tasks);
            break;
        case 4:
            result = core.GetUploadTask("T1", task);
            break;
        case 5:
            result = core.GetDownloadFileList("T2", files);
            break;
        case 6:
            result = core.StopUploadTask("T1");
            break;
        default:
            result = core.StartDownloadTask("T2");
            break;
    }
    EXPECT_TRUE(result == 0 || result == 1 || result == 3 || result == 6 || result == 7 ||
                result == 19)
        << "step " << step % 8 << " answered " << result;
}

TEST_F(SessionCloseRaceTest, EventsAndPageCallsDuringCloseNeverReachFreedSessionParts) {
    NorixCore core("KEY", 1);
    // Plan mode 1: the dispatchers hand nothing to the kit on their own; the events move
    // the files.
    core.SetUploadPlan(1, "00:00:00");
    core.SetDownloadPlan(1);
    ASSERT_EQ(activate(core), 0);

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    const int events[] = {
        NRXEVT_UPLOAD_START,      NRXEVT_UPLOAD_STOP,       NRXEVT_UPLOAD_SENT,
        NRXEVT_UPLOAD_VERIFIED,   NRXEVT_DOWNLOAD_START,    NRXEVT_DOWNLOAD_STOP,
        NRXEVT_DOWNLOAD_RECEIVED, NRXEVT_DOWNLOAD_VERIFIED, NRXEVT_PKG_FINISHED_ALL};
    for (unsigned t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (unsigned i = t; !done; ++i) {
                const std::string fileId = (i % 2 ? "T1-f1" : "T2-f0");
                const int code = static_cast<int>(i % 40);
                FakeKit::raiseEvent(events[i % 9], FakeKit::eventInfo("P1", "K1", fileId, code));
            }
        });
    }
    for (unsigned t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (unsigned step = t; !done; ++step) PageCall(core, step);
        });
    }

    CloseAndReopenWhileRunning(core, done, threads);
}

// The paths that take more than one of the core's locks, against close and activation on
// this thread (which takes the session lock for writing): a plan setter (state, then the
// dispatchers), the network coming back (network flag, then the dispatchers) and task
// operations (session, then the guard's network and state reads). With a writer queued
// between two readers, an order that differs between paths deadlocks; under the thread
// sanitizer any such inversion is reported even when the run happens not to hang.
TEST_F(SessionCloseRaceTest, LockOrderHoldsForPlansNetworkReturnAndTaskCallsDuringClose) {
    NorixCore core("KEY", 1);
    core.SetUploadPlan(1, "00:00:00");
    core.SetDownloadPlan(1);
    ASSERT_EQ(activate(core), 0);
    // Each path once on a live session first, so the sanitizer has seen every order however
    // the threads below interleave.
    ASSERT_EQ(core.SetUploadPlan(1, "00:00:00"), 0);
    ASSERT_EQ(core.SetDownloadPlan(1), 0);
    NorixCore::SetOutNetwork(true);
    QMetaObject::invokeMethod(&core.Session(), "onOnline", Qt::DirectConnection);
    ASSERT_FALSE(NorixCore::IsOutNetwork());
    ASSERT_EQ(core.StopUploadTask("T1"), 6) << "no such task queued";

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (unsigned i = 0; !done; ++i) {
            if (i % 2) {
                core.SetUploadPlan(1, "00:00:00");
            } else {
                core.SetDownloadPlan(1);
            }
        }
    });
    threads.emplace_back([&] {
        while (!done) {
            NorixCore::SetOutNetwork(true);
            QMetaObject::invokeMethod(&core.Session(), "onOnline", Qt::DirectConnection);
        }
    });
    threads.emplace_back([&] {
        QList<TaskEvent> taskEvents;
        QList<RealTimeTask> tasks;
        for (unsigned i = 0; !done; ++i) {
            switch (i % 3) {
                case 0:
                    core.StopUploadTask("T1");
                    break;
                case 1:
                    core.StartDownloadTask("T2");
                    break;
                default:
                    core.GetAliveInfo(taskEvents, tasks);
                    break;
            }
        }
    });

    CloseAndReopenWhileRunning(core, done, threads);
}

}  // namespace
