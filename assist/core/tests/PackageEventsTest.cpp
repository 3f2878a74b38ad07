// The core's package events against the development server with real dispatchers and task
// database: the downloads new packages start, in order, and what the web page's poll is told.
#include "core/NorixCore.h"
#include "core/WebPageEvents.h"

#include "dispatch/NorixCache.h"
#include "dispatch/NorixDao.h"
#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"

#include "CoreFixture.h"
#include "DevServerHttp.h"
#include "DevServerProcess.h"
#include "DispatchTestKit.h"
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

// Drives a NorixCore wired to real dispatchers, a task database and a development server process.
// The test creates packages over HTTP and announces them by emitting event_package on the core;
// the downloads this starts appear in the download dispatcher's task list, and KeepAlive returns
// the same events as the web page would get them. The fixture owns all the parts and lends them to
// the core through the probe, so they must be taken away from it before they are destroyed.
struct Event {
    QString taskId;
    int event;
};

class PackageEventsTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        core = std::make_unique<NorixCore>("key", 1);
        probe = std::make_unique<NorixCoreProbe>(*core);
        probe->setServer(0, "127.0.0.1", server.RestPort(), "demo-token");
        handle = NRXC_Open(0, "127.0.0.1", server.RestPort());
        probe->setKitHandle(handle);
        const QString root = QString::fromStdString(temp.path());
        // Both databases lie in the test's own temporary folder, so no task from another test is
        // in them.
        dao = std::make_unique<NorixDao>(root + "/task_record.db", root + "/file_record.db");
        upload = std::make_unique<NorixUploadDispatch>(&host, handle, dao.get(), 1);
        download = std::make_unique<NorixDownloadDispatch>(&host, handle, dao.get(), 1, root);
        // The core gets plain pointers here while the fixture keeps the ownership.
        probe->setDao(dao.get());
        probe->setDispatchers(upload.get(), download.get());
        // Comes last, when the server, handle, database and dispatchers are all in place.
        probe->setActive(true);
        // With a direct connection the lambda runs in whichever thread emits the signal, without
        // an event loop. That is why the list needs the mutex.
        QObject::connect(
            core.get(), &NorixCore::event_task, core.get(),
            [this](QString taskId, int, int event, int) {
                std::lock_guard<std::mutex> lock(mutex);
                events.push_back({taskId, event});
            },
            Qt::DirectConnection);
    }
    // Undoes SetUp from the outside in: the core is made inactive and loses its pointers, then the
    // dispatchers go, and only then is the kit handle they were built with closed.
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
    // Returns a copy made under the lock, so a caller can go through it while more events arrive.
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    // Outlives the dispatchers, whose threads may still wait on it when a test ends.
    nrx::test::ManualClock clock;
    DevServerProcess server;
    // Built from the server, so it has to be declared after it.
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

TEST_F(PackageEventsTest, NewPackagesDownloadThemselvesInOrderUnlessAPlanHoldsThem) {
    // Gives the package ids in the order of the dispatcher's task list, which makes the order
    // itself comparable.
    auto queuedPackages = [this] {
        QList<RealTimeTask> queued;
        EXPECT_EQ(download->GetRealTimeTaskList(queued), 0);
        QStringList order;
        for (const RealTimeTask& task : queued) order << task.packageId;
        return order;
    };
    QStringList announced;
    for (int i = 0; i < 12; ++i) announced << QString::fromStdString(http.CreatePackage(1));
    for (const QString& pkg : announced) emit core->event_package(pkg, "p1", 512, 0);
    // The downloads are queued in answer to the events, not necessarily before emit returns, so
    // the test polls until all twelve are there.
    ASSERT_TRUE(WaitFor([&] { return queuedPackages().size() == announced.size(); }, 120));
    EXPECT_EQ(queuedPackages(), announced);

    ASSERT_EQ(core->SetDownloadPlan(1), 0);
    const QString held = QString::fromStdString(http.CreatePackage(1));
    emit core->event_package(held, "p1", 512, 0);
    // Ending the plan does not start the package announced while it was on. The next package only
    // marks the point by which the held one would have appeared.
    ASSERT_EQ(core->SetDownloadPlan(0), 0);
    const QString last = QString::fromStdString(http.CreatePackage(1));
    emit core->event_package(last, "p1", 512, 0);
    // The downloads run one after another: a held package would come before the last one.
    ASSERT_TRUE(WaitFor([&] { return queuedPackages().contains(last); }, 120));
    EXPECT_FALSE(queuedPackages().contains(held));

    QList<PackageEvent> packages;
    QList<TaskEvent> taskEvents;
    QList<RealTimeTask> transferring;
    ASSERT_EQ(core->KeepAlive(packages, taskEvents, transferring), 0);
    // Twelve announced, one held and one last make 14. The held one has index 12, right after the
    // first twelve.
    ASSERT_EQ(packages.size(), 14) << "every package event reaches the page";
    EXPECT_EQ(packages[12].packageId, held);
    EXPECT_EQ(packages[12].event, 512);
}

}  // namespace
