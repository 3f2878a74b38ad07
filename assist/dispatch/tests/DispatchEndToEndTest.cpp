// Both dispatchers against the real kit and the development server: three upload tasks of
// several files at a limit of two, then their downloads; every file arrives byte for byte
// and every task is stored as finished.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

#include "DispatchTestKit.h"
#include "FileBytes.h"
#include "KitServerSession.h"
#include "ManualClock.h"
#include "dispatch/NorixDao.h"
#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"

namespace {

// Keeps the path on disk beside the id the kit gave the file: tasks in both directions name the
// file by id, and the path leads back to the bytes to compare with.
struct SourceFile {
    std::string path;
    std::string id;
};

// Builds a task on the heap with one entry per source file. The test never deletes it, since it is
// handed to a dispatcher by AppendDispatchTask.
DispatchTask* TaskOf(const QString& taskId, int type, const std::vector<SourceFile>& files) {
    auto* task = new DispatchTask;
    task->task_id = taskId;
    task->task_name = taskId;
    task->task_type = type;
    task->fileNum = static_cast<int>(files.size());
    for (const SourceFile& source : files) {
        auto* file = new DispatchFile;
        file->fileID = QString::fromStdString(source.id);
        file->fileType = 1;
        file->filePath_Abs = QString::fromStdString(source.path);
        // Stopped files are not handed over, so nothing moves until StartDispatchTask is called
        // for the task.
        file->fileState = Stopped;
        file->changed = 1;
        file->task_id = taskId;
        task->files.append(file);
    }
    return task;
}

// Counts matching events rather than distinct tasks, so the equality relies on one finish event
// per task: three ids need exactly three events.
bool AllFinished(EventRecorder& recorder, const QStringList& taskIds, int finishedEvent) {
    return recorder.WaitUntil(
        [&](const std::vector<TaskEventRecord>& events) {
            int done = 0;
            for (const TaskEventRecord& e : events)
                if (e.event == finishedEvent && taskIds.contains(e.taskId)) ++done;
            return done == taskIds.size();
        },
        120);
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this function, so
// the caller still checks the remaining tasks.
void ExpectStoredFinished(NorixDao& dao, const QString& taskId) {
    DispatchTask stored;
    ASSERT_TRUE(dao.SearchDispatchTask(taskId, &stored)) << taskId.toStdString();
    EXPECT_GT(stored.task_finishTime, 0) << taskId.toStdString();
    for (DispatchFile* file : stored.files) EXPECT_EQ(file->fileState, Finished);
    // The task itself is on the stack, but the search fills it with file objects on the heap,
    // which have to be deleted here.
    qDeleteAll(stored.files);
}

TEST(DispatchEndToEnd, ThreeTasksUpAtLimitTwoThenDownByteForByte) {
    nrx::test::ManualClock clock;
    nrx::test::ScopedClock scoped(clock);
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    KitServerSession kit(folder);
    ASSERT_TRUE(kit.ok());

    std::vector<std::vector<SourceFile>> packages;
    for (int p = 0; p < 3; ++p) {
        std::vector<std::string> paths;
        const size_t sizes[] = {3000, 70000, 150001};
        for (int f = 0; f < 3; ++f) {
            const std::string path = folder + "/p" + std::to_string(p) + "f" + std::to_string(f);
            // Size and seed both differ between packages, so mixed-up files show in the byte
            // comparison: file 1 of package 2 has 70002 bytes and seed 21.
            ASSERT_TRUE(WriteSeededFile(path, sizes[f] + static_cast<size_t>(p), 10 * p + f));
            paths.push_back(path);
        }
        const std::vector<std::string> ids = kit.Package(paths);
        ASSERT_EQ(ids.size(), paths.size());
        std::vector<SourceFile> files;
        // Pairs by position, which needs one id per path in the order given; the count is checked
        // just above.
        for (size_t i = 0; i < ids.size(); ++i) files.push_back({paths[i], ids[i]});
        packages.push_back(files);
    }

    NorixDao dao(dir.path() + "/task_record.db", QString::fromStdString(kit.StorePath()));
    FakeHost host;
    const QString downloads = dir.path() + "/dl";
    ASSERT_TRUE(QDir().mkpath(downloads));
    // Each direction has its own limit of two, so with three tasks queued at least one has to wait
    // for a slot.
    NorixUploadDispatch upload(&host, kit.handle(), &dao, 2);
    NorixDownloadDispatch download(&host, kit.handle(), &dao, 2, downloads);
    // The recorders are attached before any task is started, so that no finish event is missed.
    EventRecorder uploads(&upload);
    EventRecorder downloadsDone(&download);
    EventBridge bridge(&host, &upload, &download);
    kit.SetForward([&](int event, const EventInfo_t& info) {
        EventBridge::Notify(kit.handle(), event, const_cast<EventInfo_t*>(&info), &bridge);
    });

    // One task per package, stored, queued and started.
    auto queueTasks = [&](NorixDispatch& dispatch, const QString& prefix, int type) {
        QStringList ids;
        for (int p = 0; p < 3; ++p) {
            const QString id = prefix + QString::number(p);
            DispatchTask* task = TaskOf(id, type, packages[static_cast<size_t>(p)]);
            // Stored before it is queued, so that its row exists before a transfer can finish and
            // close the task.
            EXPECT_TRUE(dao.InsertDispatchTask(task));
            dispatch.AppendDispatchTask(task);
            dispatch.StartDispatchTask(id);
            ids << id;
        }
        return ids;
    };
    const QStringList upIds = queueTasks(upload, "up", 0);
    // The downloads use the same file ids, so every upload has to be finished on the server before
    // they are queued.
    ASSERT_TRUE(AllFinished(uploads, upIds, UploadTaskFinished));
    const QStringList downIds = queueTasks(download, "down", 1);
    ASSERT_TRUE(AllFinished(downloadsDone, downIds, DownloadTaskFinished));
    // The bridge and the dispatchers are declared after the session and so are destroyed before
    // it. Forwarding ends here so that a late kit event does not reach a destroyed bridge.
    kit.SetForward(nullptr);

    for (const QString& id : upIds + downIds) ExpectStoredFinished(dao, id);
    for (const std::vector<SourceFile>& files : packages) {
        for (const SourceFile& source : files) {
            QString received;
            dao.SearchDispatchFile(QString::fromStdString(source.id), received);
            // The sources lie directly in the temporary folder, outside dl. Without this check, a
            // lookup that returned the source path would compare the file with itself and pass.
            ASSERT_TRUE(received.startsWith(downloads)) << received.toStdString();
            EXPECT_TRUE(nrx::test::SameBytes(nrx::test::ReadFileBytes(received.toStdString()),
                                             nrx::test::ReadFileBytes(source.path)));
        }
    }
    EXPECT_EQ(upload.getConcurrentTaskNum(), 0);
    EXPECT_EQ(download.getConcurrentTaskNum(), 0);
}

}  // namespace
