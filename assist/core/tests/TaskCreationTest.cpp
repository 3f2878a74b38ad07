// Task creation against the development server with real dispatchers and task database:
// what the server is asked, the task that is queued, stored and announced.
#include "core/NorixCore.h"

#include "core/WebPageEvents.h"
#include "dispatch/DispatchHost.h"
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
#include "TempDir.h"

#include <gtest/gtest.h>

#include <mutex>

using nrx::test::DevServerHttp;
using nrx::test::DevServerProcess;

namespace {

class QuietHost final : public DispatchHost {
public:
    bool IsOutNetwork() override { return false; }
    QString GetCurrentUserName() override { return "demo"; }
    bool GetSubDirAccount() override { return false; }
    bool GetSubDirWorkspace() override { return false; }
    bool GetSubDirSender() override { return false; }
    int GetFileAbnormalNum(const QString&) override { return 0; }
    void NewAbnormalFile(const QString&) override {}
    void RemoveAbnormalFile(const QString&) override {}
    void AddTaskBitRate(const QString&, qint32) override {}
};

struct Event {
    QString taskId;
    int event;
};

class TaskCreationTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        core = std::make_unique<NorixCore>("key", 1);
        probe = std::make_unique<NorixCoreProbe>(*core);
        probe->setServer(0, "127.0.0.1", server.RestPort(), "demo-token");
        handle = NRXC_Open(0, "127.0.0.1", server.RestPort());
        probe->setKitHandle(handle);
        const QString root = QString::fromStdString(temp.path());
        dao = std::make_unique<NorixDao>(root + "/task_record.db", root + "/file_record.db");
        upload = std::make_unique<NorixUploadDispatch>(&host, handle, dao.get(), 1);
        download = std::make_unique<NorixDownloadDispatch>(&host, handle, dao.get(), 1, root);
        probe->setDao(dao.get());
        probe->setDispatchers(upload.get(), download.get());
        probe->setActive(true);
        QObject::connect(core.get(), &NorixCore::event_task, core.get(),
                         [this](QString taskId, int, int event, int) {
                             std::lock_guard<std::mutex> lock(mutex);
                             events.push_back({taskId, event});
                         },
                         Qt::DirectConnection);
    }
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
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    int RequestsTo(const std::string& part) {
        int count = 0;
        for (const auto& request : http.Requests()) {
            if (request.path.find(part) != std::string::npos) ++count;
        }
        return count;
    }
    QStringList FileIds(const std::string& pkg) {
        QList<FileStat_t> files;
        int total = 0;
        EXPECT_EQ(core->GetPackageFilesOnServer(0, QString::fromStdString(pkg), 1, 200, &total,
                                                files),
                  0);
        QStringList ids;
        for (const FileStat_t& file : files) ids << file.fileId;
        return ids;
    }

    // Outlives the dispatchers, whose threads may still wait on it when a test ends.
    nrx::test::ManualClock clock;
    DevServerProcess server;
    DevServerHttp http{server};
    nrx::test::TempDir temp;
    QuietHost host;
    NRXHandle_t* handle = nullptr;
    std::unique_ptr<NorixCore> core;
    std::unique_ptr<NorixCoreProbe> probe;
    std::unique_ptr<NorixDao> dao;
    std::unique_ptr<NorixUploadDispatch> upload;
    std::unique_ptr<NorixDownloadDispatch> download;
    std::mutex mutex;
    std::vector<Event> events;
};

TEST_F(TaskCreationTest, PackageUploadGathersEveryPageIntoOneStoredTask) {
    const std::string pkg = http.CreatePackage(450);
    RealTimeTask task;
    ASSERT_EQ(core->CreateUploadTask(QString::fromStdString(pkg), 0, task), 0);
    EXPECT_EQ(RequestsTo("/files?op=upload&page_size=200&page_num="), 3);
    EXPECT_EQ(task.fileNum, 450);
    EXPECT_EQ(task.taskSize, 4500u);
    EXPECT_EQ(task.taskName, "f0");
    EXPECT_EQ(task.taskState, 3);
    EXPECT_EQ(task.projectName, "Project p1");
    EXPECT_EQ(task.fileNumFile, 450);
    EXPECT_TRUE(task.taskId.endsWith(FileIds(pkg).first()));

    DispatchTask stored;
    ASSERT_TRUE(dao->SearchDispatchTask(task.taskId, &stored));
    ASSERT_EQ(stored.files.size(), 450);
    EXPECT_EQ(stored.files[449]->fileName, "f449");
    EXPECT_EQ(stored.files[0]->fileState, 3);
    EXPECT_TRUE(stored.tgPath.isEmpty());
    for (DispatchFile* file : stored.files) destroy_file(file);
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].event, 1);

    RealTimeTask again;
    EXPECT_EQ(core->CreateUploadTask(QString::fromStdString(pkg), 0, again), 4)
        << "its files are queued already";
}

TEST_F(TaskCreationTest, PackageWithoutFilesMakesNoTask) {
    const std::string pkg = http.CreatePackage(0);
    RealTimeTask task;
    task.taskName = "untouched";
    EXPECT_EQ(core->CreateUploadTask(QString::fromStdString(pkg), 1, task), 0);
    EXPECT_EQ(task.taskName, "untouched");
    EXPECT_TRUE(Events().empty());
}

TEST_F(TaskCreationTest, QueuedFilesAreRefusedBeforeAnyQuery) {
    const std::string pkg = http.CreatePackage(2);
    const QStringList ids = FileIds(pkg);
    RealTimeTask task;
    ASSERT_EQ(core->CreateUploadTask(QStringList{ids[1]}, 0, task), 0);
    const size_t before = http.Requests().size();
    RealTimeTask second;
    EXPECT_EQ(core->CreateUploadTask(ids, 0, second), 4);
    EXPECT_EQ(http.Requests().size(), before);
    EXPECT_EQ(core->CreateDownloadTask(ids, 0, second), 0) << "only an upload holds them";
    EXPECT_EQ(core->CreateDownloadTask(QStringList(), 0, second), 2);
}

// Two tasks made in one second from the same first file get one id; the second is stored
// renamed, and what follows its creation (its event, its start) names the stored id.
TEST_F(TaskCreationTest, ATaskRenamedForAClashIsAnnouncedUnderItsStoredId) {
    const std::string pkg = http.CreatePackage(1);
    RealTimeTask up, down;
    ASSERT_EQ(core->CreateUploadTask(FileIds(pkg), 0, up), 0);
    ASSERT_EQ(core->CreateDownloadTask(QString::fromStdString(pkg), 1, down), 0);
    EXPECT_EQ(down.taskId, up.taskId + "-1");
    std::vector<QString> created;
    for (const Event& event : Events())
        if (event.event == DownloadTaskCreated) created.push_back(event.taskId);
    EXPECT_EQ(created, std::vector<QString>{down.taskId});
}

TEST_F(TaskCreationTest, FileDownloadTakesEachFilesOwnPackageAndClearsTheKitsState) {
    const std::string first = http.CreatePackage(1);
    const std::string second = http.CreatePackage(1);
    http.Send("POST", "/norix/api/v1/packages",
              "{\"project_id\":\"p2\",\"title\":\"other\",\"files\":[]}");
    QStringList ids = FileIds(first) + FileIds(second);
    RealTimeTask task;
    ASSERT_EQ(core->CreateDownloadTask(ids, 1, task), 0);
    EXPECT_EQ(task.packageId, QString::fromStdString(first));
    EXPECT_EQ(task.fileNumFile, 0);
    DispatchTask stored;
    ASSERT_TRUE(dao->SearchDispatchTask(task.taskId, &stored));
    ASSERT_EQ(stored.files.size(), 2);
    EXPECT_EQ(stored.files[1]->pkgID, QString::fromStdString(second));
    for (DispatchFile* file : stored.files) destroy_file(file);
    auto resets = nrx::fakekit::FakeKit::callsTo("NRXC_ResetFilesTransferDetail");
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].args[0], "1");
    EXPECT_EQ(resets[0].args[1], "[" + ids[0].toStdString() + "," + ids[1].toStdString() + "]");
    ASSERT_FALSE(Events().empty());
    EXPECT_EQ(Events()[0].event, 257);
}

TEST_F(TaskCreationTest, PackageDownloadRetriesItsQueriesOnTheClock) {
    const std::string pkg = http.CreatePackage(3);
    // Only the queries' pauses may move the clock: the loops' idle pauses would too (a task
    // added wakes them, and their next pause runs on this clock).
    for (NorixDispatch* dispatch : {static_cast<NorixDispatch*>(upload.get()),
                                    static_cast<NorixDispatch*>(download.get())}) {
        dispatch->StopThread();
        dispatch->Wait();
    }
    nrx::test::ScopedClock scoped(clock);
    http.AddFault("GET", "packages/{id}", "\"errno\": 120", 2);
    http.AddFault("GET", "packages/{id}/files", "\"errno\": 120", 1);
    RealTimeTask task;
    ASSERT_EQ(core->CreateDownloadTask(QString::fromStdString(pkg), 0, task), 0);
    EXPECT_EQ(task.fileNum, 3);
    EXPECT_EQ(RequestsTo("/transfer"), 1) << "the server's download state is reset";

    http.AddFault("GET", "packages/{id}", "\"errno\": 110", 31);
    const qint64 before = clock.epochMs();
    EXPECT_EQ(core->CreateDownloadTask(QString::fromStdString(pkg), 0, task), 1110);
    EXPECT_EQ(clock.epochMs() - before, 30000) << "thirty pauses of a second";
}

TEST_F(TaskCreationTest, TaskViewsAndCommandsFollowTheQueue) {
    QStringList taskIds;
    for (int i = 0; i < 3; ++i) {
        RealTimeTask task;
        ASSERT_EQ(core->CreateUploadTask(QString::fromStdString(http.CreatePackage(1)), 0, task),
                  0);
        taskIds << task.taskId;
    }
    struct Page {
        int num, size;
        QStringList expected;
    };
    for (const Page& page : {Page{2, 2, {taskIds[2]}}, Page{0, 2, taskIds}, Page{-1, 10, {}},
                             Page{1, -5, {}}, Page{3, 2, {}}}) {
        QList<RealTimeTask> tasks;
        int total = 0;
        ASSERT_EQ(core->GetUnfinishedUploadTaskList(page.num, page.size, &total, tasks), 0);
        QStringList ids;
        for (const RealTimeTask& task : tasks) ids << task.taskId;
        EXPECT_EQ(ids, page.expected) << page.num << "/" << page.size;
        EXPECT_EQ(total, 3);
    }
    EXPECT_EQ(core->MoveUploadTask(taskIds[0], 4), 6);
    EXPECT_EQ(core->MoveUploadTask(taskIds[0], 3), 0);
    EXPECT_EQ(core->MoveDownloadTask(taskIds[0], 3), 6);
    EXPECT_EQ(core->StartUploadTask(taskIds[1]), 0);
    EXPECT_EQ(core->StopUploadTask(taskIds[1]), 0);
    EXPECT_EQ(core->StartDownloadTask(taskIds[1]), 3);
    RealTimeTask unknown;
    EXPECT_EQ(core->GetUploadTask("nope", unknown), 3);
    EXPECT_EQ(core->StartUploadTask("nope"), 3);
    QList<RealTimeFile> files;
    EXPECT_EQ(core->GetUploadFileList(taskIds[2], files), 0);
    EXPECT_EQ(files.size(), 1);

    ASSERT_EQ(core->DeleteUploadTasks({taskIds[2], taskIds[0]}), 0);
    std::vector<Event> events = Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].taskId, taskIds[2]);
    EXPECT_EQ(events.back().taskId, taskIds[0]);
    EXPECT_EQ(events.back().event, UploadTasksDeleted);
    EXPECT_EQ(core->GetUploadFileList(taskIds[2], files), 3);

    QList<FileStat_t> packageFiles;
    const std::string big = http.CreatePackage(450);
    const int pagesBefore = RequestsTo("/files?op=upload");
    ASSERT_EQ(core->GetUploadPackageFiles(QString::fromStdString(big), packageFiles), 0);
    EXPECT_EQ(packageFiles.size(), 450);
    EXPECT_EQ(RequestsTo("/files?op=upload") - pagesBefore, 3);

    NorixCore::SetOutNetwork(true);
    EXPECT_EQ(core->StopUploadTask(taskIds[1]), 13);
    EXPECT_EQ(core->GetUploadPackageFiles(QString::fromStdString(big), packageFiles), 13);
    NorixCore::SetOutNetwork(false);
}

// Through the core's own slots and poll: a new package downloads by itself, in the order the
// packages were announced, unless the download plan holds it.
TEST_F(TaskCreationTest, NewPackagesDownloadThemselvesInOrderUnlessAPlanHoldsThem) {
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
    ASSERT_TRUE(WaitFor([&] { return queuedPackages().size() == announced.size(); }, 120));
    EXPECT_EQ(queuedPackages(), announced);

    ASSERT_EQ(core->SetDownloadPlan(1), 0);
    const QString held = QString::fromStdString(http.CreatePackage(1));
    emit core->event_package(held, "p1", 512, 0);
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
    ASSERT_EQ(packages.size(), 14) << "every package event reaches the page";
    EXPECT_EQ(packages[12].packageId, held);
    EXPECT_EQ(packages[12].event, 512);
}

}  // namespace
