// The task service against the development server with real dispatchers and task database:
// what the server is asked, the task that is queued, stored and announced, and the views and
// queue commands over them.
#include "core/FileManager.h"
#include "core/TaskService.h"

#include "dispatch/NorixCache.h"
#include "dispatch/NorixDao.h"
#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"

#include "CoreFixture.h"
#include "DevServerHttp.h"
#include "DevServerProcess.h"
#include "FakeKit.h"
#include "FakeTaskHost.h"
#include "ManualClock.h"
#include "QuietDispatchHost.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>

using nrx::test::DevServerHttp;
using nrx::test::DevServerProcess;

namespace {

// Puts the task service on real dispatchers, a real database and a development server. The
// dispatchers report to dispatchHost and the service to host, so what host.Events() returns was
// announced by the service and is not mixed with the dispatchers' own notices.
class TaskServiceTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        // The service takes the server's address and token from host, while the kit handle below
        // is opened on the same port separately.
        host.server.host = "127.0.0.1";
        host.server.port = server.RestPort();
        host.token = "demo-token";
        handle = NRXC_Open(0, "127.0.0.1", server.RestPort());
        const QString root = QString::fromStdString(temp.path());
        dao = std::make_unique<NorixDao>(root + "/task_record.db", root + "/file_record.db");
        upload = std::make_unique<NorixUploadDispatch>(&dispatchHost, handle, dao.get(), 1);
        download =
            std::make_unique<NorixDownloadDispatch>(&dispatchHost, handle, dao.get(), 1, root);
        // The session's parts must all belong together: the dispatchers in it were built on this
        // same handle and database.
        host.parts.kit = handle;
        host.parts.dao = dao.get();
        host.parts.upload = upload.get();
        host.parts.download = download.get();
        host.parts.cache = &cache;
        tasks = std::make_unique<TaskService>(host, std::make_unique<DesktopFileManager>());
    }
    void TearDown() override {
        // The service goes first because it reaches the dispatchers through host. The dispatchers
        // go before the handle they were built on is closed, and the database outlives them as a
        // member.
        tasks.reset();
        upload.reset();
        download.reset();
        NRXC_Close(handle);
        CoreFixture::TearDown();
    }
    // Stops the dispatchers' loops, whose idle pauses would move the manual clock too (a task
    // added wakes them, and their next pause runs on the process's clock).
    void StopDispatchers() {
        for (NorixDispatch* dispatch : {static_cast<NorixDispatch*>(upload.get()),
                                        static_cast<NorixDispatch*>(download.get())}) {
            // StopThread is followed by a wait of up to a minute, because a loop that has not
            // ended yet could still pause and move the clock.
            dispatch->StopThread();
            EXPECT_TRUE(dispatch->WaitWithin(QDeadlineTimer(std::chrono::minutes(1))));
        }
    }
    // Asks for page 1 with 200 files to a page, so for a larger package it returns the first 200
    // ids. That is enough to find the first file. It is a request to the server, which matters to
    // a test that counts them.
    QStringList FileIds(const std::string& pkg) {
        QList<FileStat_t> files;
        int total = 0;
        EXPECT_EQ(tasks->GetPackageFilesOnServer(NRX_UPLOAD, QString::fromStdString(pkg), 1, 200,
                                                 &total, files),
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
    QuietDispatchHost dispatchHost;
    FakeTaskHost host;
    NorixCache cache;
    NRXHandle_t* handle = nullptr;
    std::unique_ptr<NorixDao> dao;
    std::unique_ptr<NorixUploadDispatch> upload;
    std::unique_ptr<NorixDownloadDispatch> download;
    std::unique_ptr<TaskService> tasks;
};

TEST_F(TaskServiceTest, PackageUploadGathersEveryPageIntoOneStoredTask) {
    const std::string pkg = http.CreatePackage(450);
    RealTimeTask task;
    ASSERT_EQ(tasks->CreatePackageUploadTask(QString::fromStdString(pkg), 0, task), 0);
    // 450 files at 200 to a page take three requests, for 200, 200 and 50. The count is read
    // before FileIds below asks the server for files again.
    EXPECT_EQ(http.RequestsTo("/files?op=upload&page_size=200&page_num="), 3);
    EXPECT_EQ(task.fileNum, 450);
    // Each file of a test package has 10 bytes, and 450 times 10 is 4500.
    EXPECT_EQ(task.taskSize, 4500u);
    EXPECT_EQ(task.taskName, "f0");
    EXPECT_EQ(task.taskState, 3);
    EXPECT_EQ(task.projectName, "Project p1");
    EXPECT_EQ(task.fileNumFile, 450);
    // A task's id ends with the id of its first file, which is how two tasks starting with the
    // same file can clash.
    EXPECT_TRUE(task.taskId.endsWith(FileIds(pkg).first()));

    // Reads the task back from the database, so the checks cover what was stored and not just the
    // task that was returned.
    DispatchTask stored;
    ASSERT_TRUE(dao->SearchDispatchTask(task.taskId, &stored));
    ASSERT_EQ(stored.files.size(), 450);
    EXPECT_EQ(stored.files[449]->fileName, "f449");
    EXPECT_EQ(stored.files[0]->fileState, 3);
    EXPECT_TRUE(stored.tgPath.isEmpty());
    // The files in a task read from the database belong to the caller and are released with
    // destroy_file.
    for (DispatchFile* file : stored.files) destroy_file(file);
    ASSERT_EQ(host.Events().size(), 1u);
    EXPECT_EQ(host.Events()[0].event, 1);

    RealTimeTask again;
    EXPECT_EQ(tasks->CreatePackageUploadTask(QString::fromStdString(pkg), 0, again), 4)
        << "its files are queued already";
}

TEST_F(TaskServiceTest, PackageWithoutFilesMakesNoTask) {
    const std::string pkg = http.CreatePackage(0);
    RealTimeTask task;
    // The marker shows that the call leaves the task as it was. Its answer is 0 here too, so a
    // caller cannot tell from the code alone whether a task was made.
    task.taskName = "untouched";
    EXPECT_EQ(tasks->CreatePackageUploadTask(QString::fromStdString(pkg), 1, task), 0);
    EXPECT_EQ(task.taskName, "untouched");
    EXPECT_TRUE(host.Events().empty());
}

TEST_F(TaskServiceTest, QueuedFilesAreRefusedBeforeAnyQuery) {
    const std::string pkg = http.CreatePackage(2);
    const QStringList ids = FileIds(pkg);
    RealTimeTask task;
    // Queues the second file alone. The next call asks for both files and is refused as a whole,
    // so one file already queued is enough.
    ASSERT_EQ(tasks->CreateFileTask(NRX_UPLOAD, QStringList{ids[1]}, 0, task), 0);
    const size_t before = http.Requests().size();
    RealTimeTask second;
    EXPECT_EQ(tasks->CreateFileTask(NRX_UPLOAD, ids, 0, second), 4);
    // An unchanged number of requests shows that the refusal came from the local queue, before the
    // server was asked.
    EXPECT_EQ(http.Requests().size(), before);
    EXPECT_EQ(tasks->CreateFileTask(NRX_DOWNLOAD, ids, 0, second), 0)
        << "only an upload holds them";
    // An empty choice has its own answer, 2.
    EXPECT_EQ(tasks->CreateFileTask(NRX_DOWNLOAD, QStringList(), 0, second), 2);
}

// Two tasks made in one second from the same first file get one id; the second is stored
// renamed, and what follows its creation (its event, its start) names the stored id.
TEST_F(TaskServiceTest, ATaskRenamedForAClashIsAnnouncedUnderItsStoredId) {
    const std::string pkg = http.CreatePackage(1);
    // In one second of the manual clock: the real one may pass a second between the two.
    StopDispatchers();
    // The id depends on the second a task is made in, so both tasks are made while the manual
    // clock stands still.
    nrx::test::ScopedClock scoped(clock);
    RealTimeTask up, down;
    ASSERT_EQ(tasks->CreateFileTask(NRX_UPLOAD, FileIds(pkg), 0, up), 0);
    ASSERT_EQ(tasks->CreatePackageDownloadTask(QString::fromStdString(pkg), down), 0);
    // The later task gives way: it gets "-1" added to the id it shares with the upload.
    EXPECT_EQ(down.taskId, up.taskId + "-1");
    // The upload announced its creation as well, so the download's events are picked out. There
    // must be exactly one, and it must carry the id with "-1".
    std::vector<QString> created;
    for (const FakeTaskHost::Event& event : host.Events())
        if (event.event == DownloadTaskCreated) created.push_back(event.taskId);
    EXPECT_EQ(created, std::vector<QString>{down.taskId});
}

TEST_F(TaskServiceTest, FileDownloadTakesEachFilesOwnPackageAndClearsTheKitsState) {
    const std::string first = http.CreatePackage(1);
    const std::string second = http.CreatePackage(1);
    http.Send("POST", "/norix/api/v1/packages",
              "{\"project_id\":\"p2\",\"title\":\"other\",\"files\":[]}");
    // The ids of the first package come first, which decides the package the whole task is listed
    // under.
    QStringList ids = FileIds(first) + FileIds(second);
    RealTimeTask task;
    ASSERT_EQ(tasks->CreateFileTask(NRX_DOWNLOAD, ids, 1, task), 0);
    EXPECT_EQ(task.packageId, QString::fromStdString(first));
    // A task made from chosen files leaves this at 0, where a whole package's upload sets it to
    // the number of files.
    EXPECT_EQ(task.fileNumFile, 0);
    DispatchTask stored;
    ASSERT_TRUE(dao->SearchDispatchTask(task.taskId, &stored));
    ASSERT_EQ(stored.files.size(), 2);
    // Although the task is listed under the first package, this file keeps the package it came
    // from.
    EXPECT_EQ(stored.files[1]->pkgID, QString::fromStdString(second));
    for (DispatchFile* file : stored.files) destroy_file(file);
    // One reset call covers both files, passed as a bracketed list in the order they were chosen.
    auto resets = nrx::fakekit::FakeKit::callsTo("NRXC_ResetFilesTransferDetail");
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].args[0], "1");
    EXPECT_EQ(resets[0].args[1], "[" + ids[0].toStdString() + "," + ids[1].toStdString() + "]");
    ASSERT_FALSE(host.Events().empty());
    EXPECT_EQ(host.Events()[0].event, 257);
}

TEST_F(TaskServiceTest, PackageDownloadRetriesItsQueriesOnTheClock) {
    const std::string pkg = http.CreatePackage(3);
    // Only the queries' pauses may move the clock.
    StopDispatchers();
    nrx::test::ScopedClock scoped(clock);
    // Two failures of the package query and one of the files query are fewer than the retries
    // allowed, so the task is still made. The last argument is the number of requests that fail.
    http.AddFault("GET", "packages/{id}", "\"errno\": 120", 2);
    http.AddFault("GET", "packages/{id}/files", "\"errno\": 120", 1);
    RealTimeTask task;
    ASSERT_EQ(tasks->CreatePackageDownloadTask(QString::fromStdString(pkg), task), 0);
    EXPECT_EQ(task.fileNum, 3);
    EXPECT_EQ(http.RequestsTo("/transfer"), 1) << "the server's download state is reset";

    // 31 failures use up the first try and all 30 retries, and the server's errno 110 comes back
    // as 1110.
    http.AddFault("GET", "packages/{id}", "\"errno\": 110", 31);
    const qint64 before = clock.epochMs();
    EXPECT_EQ(tasks->CreatePackageDownloadTask(QString::fromStdString(pkg), task), 1110);
    // The difference is exact because the dispatchers are stopped: 30 pauses of 1000 ms make
    // 30000.
    EXPECT_EQ(clock.epochMs() - before, 30000) << "thirty pauses of a second";
}

TEST_F(TaskServiceTest, TaskViewsAndCommandsFollowTheQueue) {
    QStringList taskIds;
    for (int i = 0; i < 3; ++i) {
        RealTimeTask task;
        ASSERT_EQ(
            tasks->CreatePackageUploadTask(QString::fromStdString(http.CreatePackage(1)), 0, task),
            0);
        taskIds << task.taskId;
    }
    struct Page {
        int num, size;
        QStringList expected;
    };
    // With 2 tasks to a page, page 2 holds the third task and page 3 is empty. Page 0 returns the
    // whole list whatever the size, while a negative page or size returns nothing. In each case
    // the call succeeds and total is still 3.
    for (const Page& page : {Page{2, 2, {taskIds[2]}}, Page{0, 2, taskIds}, Page{-1, 10, {}},
                             Page{1, -5, {}}, Page{3, 2, {}}}) {
        QList<RealTimeTask> list;
        int total = 0;
        ASSERT_EQ(tasks->GetUnfinishedTaskList(NRX_UPLOAD, page.num, page.size, &total, list), 0);
        QStringList ids;
        for (const RealTimeTask& task : list) ids << task.taskId;
        EXPECT_EQ(ids, page.expected) << page.num << "/" << page.size;
        EXPECT_EQ(total, 3);
    }
    // Code 4 does not give a usable move and is refused with 6. The same answer comes back below
    // when an upload's id is looked for in the download queue.
    EXPECT_EQ(tasks->MoveTask(NRX_UPLOAD, taskIds[0], QueueMoveFromCode(4)), 6);
    EXPECT_EQ(tasks->MoveTask(NRX_UPLOAD, taskIds[0], QueueMove::ToEnd), 0);
    EXPECT_EQ(tasks->MoveTask(NRX_DOWNLOAD, taskIds[0], QueueMove::ToEnd), 6);
    EXPECT_EQ(tasks->StartUploadTask(taskIds[1]), 0);
    EXPECT_EQ(tasks->StopTask(NRX_UPLOAD, taskIds[1]), 0);
    // The id belongs to an upload, so starting it as a download finds no such task and gives 3.
    EXPECT_EQ(tasks->StartDownloadTask(taskIds[1]), 3);
    RealTimeTask unknown;
    EXPECT_EQ(tasks->GetTask(NRX_UPLOAD, "nope", unknown), 3);
    EXPECT_EQ(tasks->StartUploadTask("nope"), 3);
    QList<RealTimeFile> files;
    EXPECT_EQ(tasks->GetFileList(NRX_UPLOAD, taskIds[2], files), 0);
    EXPECT_EQ(files.size(), 1);

    ASSERT_EQ(tasks->DeleteUploadTasks({taskIds[2], taskIds[0]}), 0);
    // Creating, starting and stopping the tasks may have added events before this point, so just
    // the last two are compared. They follow the order of the ids passed to the delete.
    std::vector<FakeTaskHost::Event> events = host.Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].taskId, taskIds[2]);
    EXPECT_EQ(events.back().taskId, taskIds[0]);
    EXPECT_EQ(events.back().event, UploadTasksDeleted);
    // The deleted task can no longer be found, though the same call gave its file a few lines
    // earlier.
    EXPECT_EQ(tasks->GetFileList(NRX_UPLOAD, taskIds[2], files), 3);

    QList<FileStat_t> packageFiles;
    const std::string big = http.CreatePackage(450);
    // The uploads created above already sent this kind of query, so the pages are counted as a
    // difference. 450 files again need three.
    const int pagesBefore = http.RequestsTo("/files?op=upload");
    ASSERT_EQ(tasks->GetUploadPackageFiles(QString::fromStdString(big), packageFiles), 0);
    EXPECT_EQ(packageFiles.size(), 450);
    EXPECT_EQ(http.RequestsTo("/files?op=upload") - pagesBefore, 3);

    host.networkOut = true;
    // Being offline stops a queue command with 13 just as it stops a query to the server.
    EXPECT_EQ(tasks->StopTask(NRX_UPLOAD, taskIds[1]), 13);
    EXPECT_EQ(tasks->GetUploadPackageFiles(QString::fromStdString(big), packageFiles), 13);
    host.networkOut = false;
}

}  // namespace
