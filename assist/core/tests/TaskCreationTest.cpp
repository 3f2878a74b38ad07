// The core's task events against the development server with real dispatchers and task
// database: what the web page is told, what is reported to the server, and the downloads a
// new package starts.
#include "core/NorixCore.h"

#include "dispatch/NorixCache.h"
#include "dispatch/NorixDao.h"
#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"

#include "CoreFixture.h"
#include "DevServerHttp.h"
#include "DevServerProcess.h"
#include "FakeKit.h"
#include "ManualClock.h"
#include "NorixCoreProbe.h"
#include "QuietDispatchHost.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <mutex>

using nrx::test::DevServerHttp;
using nrx::test::DevServerProcess;

namespace {

// The part of an event_task signal that these tests compare. The slot connected in SetUp drops the
// signal's other two arguments.
struct Event {
    QString taskId;
    int event;
};

// Joins a real core to real dispatchers, a real task database and a development server of its own.
// The probe hands these parts to the core, which does not own them: the fixture keeps each one in
// a member and takes it back from the core in TearDown.
class TaskCreationTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        core = std::make_unique<NorixCore>("key", 1);
        probe = std::make_unique<NorixCoreProbe>(*core);
        probe->setServer(0, "127.0.0.1", server.RestPort(), "demo-token");
        // The handle and the database are made before the dispatchers, because both dispatchers
        // take them in their constructors.
        handle = NRXC_Open(0, "127.0.0.1", server.RestPort());
        probe->setKitHandle(handle);
        const QString root = QString::fromStdString(temp.path());
        dao = std::make_unique<NorixDao>(root + "/task_record.db", root + "/file_record.db");
        upload = std::make_unique<NorixUploadDispatch>(&host, handle, dao.get(), 1);
        download = std::make_unique<NorixDownloadDispatch>(&host, handle, dao.get(), 1, root);
        probe->setDao(dao.get());
        probe->setDispatchers(upload.get(), download.get());
        // The session is switched on last, when the core already has its server, kit handle,
        // database and dispatchers.
        probe->setActive(true);
        // A direct connection runs the lambda in the thread that emits, before the emit returns.
        // Recording therefore needs no event loop, but events may be touched from several threads
        // and is guarded by the mutex.
        QObject::connect(core.get(), &NorixCore::event_task, core.get(),
                         [this](QString taskId, int, int event, int) {
                             std::lock_guard<std::mutex> lock(mutex);
                             events.push_back({taskId, event});
                         },
                         Qt::DirectConnection);
    }
    // Undoes SetUp from the core outwards. The core first loses its session and its pointers, then
    // the dispatchers are destroyed while the database and handle they were built on still exist,
    // and then the handle is closed. The database goes later, with the fixture's members.
    void TearDown() override {
        probe->setActive(false);
        probe->setDispatchers(nullptr, nullptr);
        probe->setDao(nullptr);
        upload.reset();
        download.reset();
        probe->setKitHandle(nullptr);
        NRXC_Close(handle);
        probe.reset();
        core.reset();
        CoreFixture::TearDown();
    }
    // Returns a copy taken under the lock, so a test can read it while another thread is still
    // adding events.
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    // Outlives the dispatchers, whose threads may still wait on it when a test ends.
    nrx::test::ManualClock clock;
    DevServerProcess server;
    // Built from the server above, so the two must stay declared in this order.
    DevServerHttp http{server};
    nrx::test::TempDir temp;
    QuietDispatchHost host;
    NRXHandle_t* handle = nullptr;
    std::unique_ptr<NorixCore> core;
    std::unique_ptr<NorixCoreProbe> probe;
    std::unique_ptr<NorixDao> dao;
    std::unique_ptr<NorixUploadDispatch> upload;
    std::unique_ptr<NorixDownloadDispatch> download;
    std::mutex mutex;
    std::vector<Event> events;
};

TEST_F(TaskCreationTest, TaskEventsKeepTheLatestPerTaskAndReportStopsOncePerHour) {
    // The hour between reports is measured on the manual clock from here on, so the test can step
    // over it without waiting.
    nrx::test::ScopedClock scoped(clock);
    const std::string pkg = http.CreatePackage(2);
    RealTimeTask task;
    ASSERT_EQ(core->CreateUploadTask(QString::fromStdString(pkg), 0, task), 0);
    // Reports are sent by background work, so the count is read after that work has finished.
    // Reading it straight after an emit could miss a report on its way.
    auto reports = [this] {
        probe->waitEventWork();
        return http.RequestsTo("/transfer_error");
    };
    // The signals are emitted by hand, which drives the core's handling of them without a
    // transfer. The second event replaces the first, so one entry is left, holding the stop and
    // its error 12.
    emit core->event_task(task.taskId, 0, UploadTaskTransferring, 0);
    emit core->event_task(task.taskId, 0, UploadTaskStopped, 12);
    QList<TaskEvent> kept = probe->taskEvents();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept[0].event, UploadTaskStopped);
    EXPECT_EQ(kept[0].error, 12);
    RealTimeTask cached;
    // The stop also reaches the cached task, where the event's error code is found in
    // transferFlag.
    ASSERT_EQ(probe->cache->GetUploadTask(task.taskId, cached), 0);
    EXPECT_EQ(cached.taskState, Stopped);
    EXPECT_EQ(cached.transferFlag, 12);
    EXPECT_EQ(reports(), 1);
    const std::string body = http.LastRequest().body;
    // The searched text has a tab after each colon because that is how the report's JSON is
    // printed.
    EXPECT_NE(body.find("\"package_id\":\t\"" + pkg + "\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"operation\":\t\"upload\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"errno\":\t12"), std::string::npos) << body;

    clock.advanceMs(30 * 60 * 1000);
    emit core->event_task(task.taskId, 0, UploadTaskStopped, 12);
    EXPECT_EQ(reports(), 1) << "within the hour";
    // Error 0 marks a stop that was asked for, which is not an error to report.
    emit core->event_task(task.taskId, 0, UploadTaskStopped, 0);
    EXPECT_EQ(reports(), 1) << "stopped on request";
    // 30 minutes plus 31 minutes and 1 second make 61 minutes and 1 second since the first report,
    // just past the hour, so the next stop is reported again.
    clock.advanceMs(31 * 60 * 1000 + 1000);
    emit core->event_task(task.taskId, 0, UploadTaskStopped, 18);
    EXPECT_EQ(reports(), 2);

    probe->setActive(false);
    // This event carries error 0, so finding 18 afterwards shows that the entry from the last stop
    // was left alone.
    emit core->event_task(task.taskId, 0, UploadTaskWaiting, 0);
    EXPECT_EQ(probe->taskEvents()[0].error, 18) << "no session, nothing kept";
    probe->setActive(true);
}

TEST_F(TaskCreationTest, NewPackageDownloadsItselfUnlessAPlanHoldsIt) {
    const std::string pkg = http.CreatePackage(2);
    emit core->event_package(QString::fromStdString(pkg), "p1", 512, 0);
    // Two steps come before the task events are read: this wait finishes the background work, and
    // processEvents below runs what was posted to this thread.
    probe->waitEventWork();
    ASSERT_EQ(probe->packageEvents().size(), 1);
    EXPECT_EQ(probe->packageEvents()[0].event, 512);
    QCoreApplication::processEvents();
    ASSERT_FALSE(Events().empty());
    EXPECT_EQ(Events().back().event, DownloadTaskCreated);

    // With plan 1 set, the second package is still added to packageEvents, but no task event
    // follows and the count stays at its earlier value.
    ASSERT_EQ(core->SetDownloadPlan(1), 0);
    const std::string later = http.CreatePackage(1);
    const size_t before = Events().size();
    emit core->event_package(QString::fromStdString(later), "p1", 512, 0);
    probe->waitEventWork();
    QCoreApplication::processEvents();
    EXPECT_EQ(probe->packageEvents().size(), 2);
    EXPECT_EQ(Events().size(), before);
}

// Packages announced together are queued in the order of their events, one after another.
TEST_F(TaskCreationTest, NewPackagesDownloadInTheOrderTheyWereAnnounced) {
    QStringList announced;
    // Every package exists before the first is announced, so the twelve announcements follow each
    // other without a server request from the test between them.
    for (int i = 0; i < 12; ++i) announced << QString::fromStdString(http.CreatePackage(1));
    for (const QString& pkg : announced) emit core->event_package(pkg, "p1", 512, 0);
    probe->waitEventWork();
    QList<RealTimeTask> queued;
    // Reads the order from the download dispatcher's own list. Two packages changing places would
    // make the lists differ.
    ASSERT_EQ(download->GetRealTimeTaskList(queued), 0);
    QStringList order;
    for (const RealTimeTask& task : queued) order << task.packageId;
    EXPECT_EQ(order, announced);
}

}  // namespace
