// The web page's events with a fake host over real dispatchers, cache and task database:
// what is queued and handed over, what the cache and queue follow, the interruption reports
// the development server receives, and the automatic downloads.
#include "core/WebEvents.h"
#include "core/WebEventsHost.h"

#include "core/CoreResult.h"
#include "core/RestClient.h"
#include "dispatch/NorixCache.h"
#include "dispatch/NorixDao.h"
#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"

#include "DevServerHttp.h"
#include "DevServerProcess.h"
#include "DispatchTestKit.h"
#include "FakeKit.h"
#include "ManualClock.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

using nrx::test::DevServerHttp;
using nrx::test::DevServerProcess;

namespace {

class FakeEventsHost final : public WebEventsHost {
public:
    SessionUse UseSession() override {
        SessionUse use(lock);
        use.parts = parts;
        return use;
    }
    bool SessionIsActive() override { return active; }
    bool DownloadPlanHoldsPackages() override { return planHolds; }
    // Answers the scripted results in turn, then 0.
    int DownloadPackage(const QString& pkgID) override {
        std::lock_guard<std::mutex> hold(mutex);
        downloads << pkgID;
        return results.isEmpty() ? 0 : results.takeFirst();
    }
    void SaveTaskBitRate(const QString& taskID) override { savedBitRates << taskID; }
    AppSession MakeAppSession(RestServer& server) override {
        server.host = "127.0.0.1";
        server.port = port;
        AppSession session;
        session.token = "demo-token";
        return session;
    }
    QStringList Downloads() {
        std::lock_guard<std::mutex> hold(mutex);
        return downloads;
    }

    QReadWriteLock lock{QReadWriteLock::Recursive};
    SessionParts parts;
    std::atomic<bool> active{true};
    std::atomic<bool> planHolds{false};
    int port = 0;
    std::mutex mutex;
    QStringList downloads;
    QList<int> results;
    QStringList savedBitRates;  // GUI thread only
};

class WebEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        nrx::fakekit::FakeKit::reset();
        handle = NRXC_Open(0, "127.0.0.1", server.RestPort());
        const QString root = QString::fromStdString(temp.path());
        dao = std::make_unique<NorixDao>(root + "/task_record.db", root + "/file_record.db");
        upload = std::make_unique<NorixUploadDispatch>(&dispatchHost, handle, dao.get(), 1);
        download =
            std::make_unique<NorixDownloadDispatch>(&dispatchHost, handle, dao.get(), 1, root);
        host.parts = {handle, dao.get(), upload.get(), download.get(), nullptr, &cache, nullptr};
        host.port = server.RestPort();
        events = std::make_unique<WebEvents>(host);
    }
    void TearDown() override {
        events.reset();
        upload.reset();
        download.reset();
        NRXC_Close(handle);
    }
    // Installs the test's clock: only the test and the code under test may move it, so the
    // dispatchers' loops, whose idle pauses would move it too, stop first.
    std::unique_ptr<nrx::test::ScopedClock> OnTestClock() {
        for (NorixDispatch* dispatch : {static_cast<NorixDispatch*>(upload.get()),
                                        static_cast<NorixDispatch*>(download.get())}) {
            dispatch->StopThread();
            EXPECT_TRUE(dispatch->WaitWithin(QDeadlineTimer(std::chrono::minutes(1))));
        }
        return std::make_unique<nrx::test::ScopedClock>(clock);
    }
    int Reports() {
        events->WaitForEventWork();
        int count = 0;
        for (const auto& request : http.Requests()) {
            if (request.path.find("/transfer_error") != std::string::npos) ++count;
        }
        return count;
    }
    QList<TaskEvent> QueuedTaskEvents(QList<PackageEvent>* packageEvents = nullptr) {
        QList<PackageEvent> packages;
        QList<TaskEvent> tasks;
        events->TakeQueuedEvents(packages, tasks);
        if (packageEvents) *packageEvents = packages;
        return tasks;
    }
    static RealTimeTask CachedTask(const QString& taskId) {
        RealTimeTask task;
        task.taskId = taskId;
        return task;
    }

    // Outlives the dispatchers and the event worker, which may still read it.
    nrx::test::ManualClock clock;
    DevServerProcess server;
    DevServerHttp http{server};
    nrx::test::TempDir temp;
    FakeHost dispatchHost;
    NRXHandle_t* handle = nullptr;
    NorixCache cache{[] { return false; }};
    std::unique_ptr<NorixDao> dao;
    std::unique_ptr<NorixUploadDispatch> upload;
    std::unique_ptr<NorixDownloadDispatch> download;
    FakeEventsHost host;
    std::unique_ptr<WebEvents> events;
};

TEST_F(WebEventsTest, TaskEventsKeepTheLatestPerTaskAndReportStopsOncePerHour) {
    const auto scoped = OnTestClock();
    ASSERT_EQ(upload->AppendDispatchTask(NewTestTask("t1", 0, 2)), 0);
    ASSERT_EQ(cache.NewUploadTask(CachedTask("t1")), 0);
    events->OnTaskEvent("t1", 0, UploadTaskTransferring, 0);
    events->OnTaskEvent("t2", 3, UploadTaskWaiting, 0);
    events->OnTaskEvent("t1", 0, UploadTaskStopped, 12);
    QList<TaskEvent> kept = QueuedTaskEvents();
    ASSERT_EQ(kept.size(), 2);
    EXPECT_EQ(kept[0].taskId, "t2");
    EXPECT_EQ(kept[0].paramint, 3);
    EXPECT_EQ(kept[1].taskId, "t1");
    EXPECT_EQ(kept[1].event, UploadTaskStopped);
    EXPECT_EQ(kept[1].error, 12);
    EXPECT_TRUE(QueuedTaskEvents().isEmpty()) << "handed over once";
    RealTimeTask cached;
    ASSERT_EQ(cache.GetUploadTask("t1", cached), 0);
    EXPECT_EQ(cached.taskState, Stopped);
    EXPECT_EQ(cached.transferFlag, 12);
    EXPECT_EQ(Reports(), 1);
    const std::string body = http.LastRequest().body;
    EXPECT_NE(body.find("\"package_id\":\t\"pkg-t1\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"operation\":\t\"upload\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"errno\":\t12"), std::string::npos) << body;

    clock.advanceMs(30 * 60 * 1000);
    events->OnTaskEvent("t1", 0, UploadTaskStopped, 12);
    EXPECT_EQ(Reports(), 1) << "within the hour";
    events->OnTaskEvent("t1", 0, UploadTaskStopped, 0);
    EXPECT_EQ(Reports(), 1) << "stopped on request";
    clock.advanceMs(31 * 60 * 1000 + 1000);
    events->OnTaskEvent("t1", 0, UploadTaskStopped, 18);
    EXPECT_EQ(Reports(), 2);

    host.active = false;
    events->OnTaskEvent("t1", 0, UploadTaskWaiting, 0);
    kept = QueuedTaskEvents();
    ASSERT_EQ(kept.size(), 1) << "no session, nothing kept";
    EXPECT_EQ(kept[0].error, 18);

    QList<TaskEvent> history;
    events->TakeHistory(history);
    QList<int> errors;
    for (const TaskEvent& event : history) errors << event.error;
    EXPECT_EQ(errors, QList<int>({0, 0, 12, 12, 0, 18})) << "every event, in arrival order";
    history.clear();
    events->TakeHistory(history);
    EXPECT_TRUE(history.isEmpty());
}

TEST_F(WebEventsTest, FinishedAndUndownloadableTasksChangeTheCache) {
    ASSERT_EQ(cache.NewUploadTask(CachedTask("t1")), 0);
    ASSERT_EQ(cache.NewDownloadTask(CachedTask("d1")), 0);
    events->OnTaskEvent("t1", 0, UploadTaskFinished, 0);
    events->OnTaskEvent("d1", 0, kDownloadEventOffset, 0);
    RealTimeTask cached;
    EXPECT_NE(cache.GetUploadTask("t1", cached), 0);
    EXPECT_EQ(host.savedBitRates, QStringList({"t1"}));
    ASSERT_EQ(cache.GetDownloadTask("d1", cached), 0);
    EXPECT_EQ(cached.taskState, Waiting);
    EXPECT_EQ(cached.transferFlag, 1);
    EXPECT_EQ(QueuedTaskEvents().size(), 2);

    events->ClearEvent();
    QList<TaskEvent> history;
    events->TakeHistory(history);
    EXPECT_TRUE(history.isEmpty());
    EXPECT_TRUE(QueuedTaskEvents().isEmpty());
}

// Packages announced together download in the order of their events, one after another.
TEST_F(WebEventsTest, NewPackagesDownloadInOrderUnlessAPlanHoldsThem) {
    QStringList announced;
    for (int i = 0; i < 12; ++i) announced << QString("pkg%1").arg(i);
    for (const QString& pkg : announced) events->OnPackageEvent(pkg, "p1", 512, 0);
    events->OnPackageEvent("old", "p1", 513, 4);
    host.planHolds = true;
    events->OnPackageEvent("held", "p1", 512, 0);
    events->WaitForEventWork();
    EXPECT_EQ(host.Downloads(), announced);

    QList<PackageEvent> packages;
    EXPECT_TRUE(QueuedTaskEvents(&packages).isEmpty());
    ASSERT_EQ(packages.size(), 14) << "every package event is queued for the page";
    EXPECT_EQ(packages[12].packageId, "old");
    EXPECT_EQ(packages[12].event, 513);
    EXPECT_EQ(packages[12].error, 4);
    EXPECT_EQ(packages[13].packageId, "held");
}

// A download is retried a second apart while the network is out, at most 60 times.
TEST_F(WebEventsTest, ANewPackageIsRetriedOnlyWhileTheNetworkIsOut) {
    const auto scoped = OnTestClock();
    struct Case {
        QList<int> results;
        int attempts;
        qint64 pausedMs;
    };
    QList<int> outage;
    for (int i = 0; i < 70; ++i) outage << CORE_NETWORK_OUT;
    for (const Case& c : {Case{{CORE_NETWORK_OUT, CORE_NETWORK_OUT, 0}, 3, 2000},
                          Case{{CORE_NETWORK_OUT, 5}, 2, 1000}, Case{outage, 60, 60000}}) {
        {
            std::lock_guard<std::mutex> hold(host.mutex);
            host.downloads.clear();
            host.results = c.results;
        }
        const qint64 before = clock.epochMs();
        events->OnPackageEvent("pkg", "p1", 512, 0);
        events->WaitForEventWork();
        EXPECT_EQ(host.Downloads().size(), c.attempts);
        EXPECT_EQ(clock.epochMs() - before, c.pausedMs);
    }
}

}  // namespace
