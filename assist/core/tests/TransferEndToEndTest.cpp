// One package of every kind of content, from one user to another, through the core's public
// operations only, with the real kit against the development server: a tree of 3000 small
// files (merged entries), a bundle (zipped) and one 200 MiB file go up as the sender and come
// down as the receiver, into the receiver's account, workspace and sender folders, the way
// the web page drives it (keep-alive polls collecting the events). What arrives takes the
// user's file creation mask (or the mode the sender's file had), while the program's data
// folder stays the user's alone.
#include "core/NorixCore.h"
#include "core/PrivateData.h"
#include "core/WebPageEvents.h"
#include "dispatch/DispatchRecords.h"

#include "DevServerProcess.h"
#include "FileBytes.h"
#include "FilesBelow.h"
#include "KitServerSession.h"
#include "SmallFileSystem.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QVariant>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include <sys/stat.h>

namespace {

constexpr int kTreeFiles = 3000;
constexpr size_t kLargeFileBytes = 200u << 20;

// The tree: 3000 files of 1 to 4096 seeded bytes in three levels of folders.
bool writeTree(const QString& root) {
    std::mt19937 sizes(3000);
    for (int i = 0; i < kTreeFiles; ++i) {
        const QString folder = QString("%1/d%2/e%3").arg(root).arg(i % 12).arg(i / 12 % 5);
        if (!QDir().mkpath(folder)) return false;
        const std::string path = QString("%1/f%2.dat").arg(folder).arg(i).toStdString();
        if (!WriteSeededFile(path, 1 + sizes() % 4096, static_cast<unsigned>(i))) return false;
    }
    return true;
}

// What the web page collects with its polls: each task's events in order, package events.
struct PageEvents {
    std::map<QString, QList<int>> byTask;
    QList<PackageEvent> packages;

    // One keep-alive poll; false when the session did not answer 0.
    bool poll(NorixCore& core) {
        QList<PackageEvent> packageEvents;
        QList<TaskEvent> taskEvents;
        QList<RealTimeTask> transferring;
        if (core.KeepAlive(packageEvents, taskEvents, transferring) != 0) return false;
        packages.append(packageEvents);
        for (const TaskEvent& event : taskEvents) byTask[event.taskId].append(event.event);
        return true;
    }
};

// Polls like the page until the direction's queue is empty and the finished list holds a
// task of the package; its id, or empty on time-out.
QString waitFinished(NorixCore& core, PageEvents& events, int type, const QString& pkgId) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 400 * 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (!events.poll(core)) return QString();
        int unfinished = -1, finishedTotal = 0;
        QList<RealTimeTask> open, finished;
        if (type == 0) {
            core.GetUnfinishedUploadTaskList(0, 0, &unfinished, open);
        } else {
            core.GetUnfinishedDownloadTaskList(0, 0, &unfinished, open);
        }
        core.GetFinishedTaskList(0, 0, &finishedTotal, finished);
        for (const RealTimeTask& task : finished) {
            if (unfinished == 0 && task.taskType == type && task.packageId == pkgId)
                return task.taskId;
        }
        QThread::msleep(50);
    }
    return QString();
}

// Every task and file row of a task store, finished.
void expectAllFinished(const QString& dbPath, int expectedTasks) {
    SCOPED_TRACE(dbPath.toStdString());
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "e2e-check");
        db.setDatabaseName(dbPath);
        ASSERT_TRUE(db.open());
        QSqlQuery tasks("select count(*), sum(task_finishTime > 0) from dispatch_task", db);
        ASSERT_TRUE(tasks.next());
        EXPECT_EQ(tasks.value(0).toInt(), expectedTasks);
        EXPECT_EQ(tasks.value(1).toInt(), expectedTasks) << "every task has its finish time";
        QSqlQuery files("select count(*), sum(fileState = ?) from dispatch_file", db);
        files.addBindValue(static_cast<int>(Finished));
        ASSERT_TRUE(files.exec() && files.next());
        EXPECT_GT(files.value(0).toInt(), 0);
        EXPECT_EQ(files.value(1).toInt(), files.value(0).toInt()) << "every file finished";
    }
    QSqlDatabase::removeDatabase("e2e-check");
}

// The page hears of each change of a task's state once. Two things are not changes: the
// dispatcher restates a task's state with each of its files' reports (a second file starting
// says "transferring" again, a second file sent "transferred" again, and two polls may each
// carry one of them), and a poll carries only the latest event of a task, so a state passed
// between two polls may not show. What must hold: only this direction's state events, the
// move to transferred at most once (restatements in a row are one move), the finish exactly
// once and last.
void expectEachChangeOnce(const PageEvents& events, const QString& taskId, int firstEvent,
                          int transferred, int finished) {
    SCOPED_TRACE(taskId.toStdString());
    const auto found = events.byTask.find(taskId);
    ASSERT_NE(found, events.byTask.end());
    const QList<int>& sequence = found->second;
    QStringList shown;
    for (int event : sequence) shown << QString::number(event);
    const std::string seen = shown.join(",").toStdString();
    for (int event : sequence) {
        EXPECT_TRUE(event >= firstEvent && event <= finished) << seen;
    }
    int movesToTransferred = 0;
    for (int i = 0; i < sequence.size(); ++i)
        if (sequence[i] == transferred && (i == 0 || sequence[i - 1] != transferred))
            ++movesToTransferred;
    EXPECT_LE(movesToTransferred, 1) << seen;
    EXPECT_EQ(sequence.count(finished), 1) << seen;
    EXPECT_EQ(sequence.last(), finished) << seen;
}

mode_t modeOf(const QString& path) {
    struct stat info {};
    EXPECT_EQ(lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode & 07777;
}

// The user's file creation mask for one test, as a login shell commonly sets it.
class UserMask {
public:
    explicit UserMask(mode_t mask) : before_(umask(mask)) {}
    ~UserMask() { umask(before_); }

private:
    mode_t before_;
};

class TransferEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        NorixCore::SetOutNetwork(false);
        QDir(appData()).removeRecursively();
    }
    void TearDown() override { NorixCore::SetOutNetwork(false); }

    static QString appData() {
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    }
    static nrx::test::DevServerConfig aliceAndBob() {
        nrx::test::DevServerConfig config;
        config.users = {"alice:alice-pw:alice-token", "bob:bob-pw:bob-token"};
        return config;
    }
    // Downloads into `downloads`, below the account's, workspace's and sender's folders; small
    // files go merged, by the megabyte.
    static void setUpTransfers(NorixCore& core, const QString& downloads) {
        ASSERT_TRUE(QDir().mkpath(downloads));
        ASSERT_EQ(core.SetDownloadDir(downloads), 0);
        ASSERT_EQ(core.SetIsSubDirAccount(true), 0);
        ASSERT_EQ(core.SetIsSubDirWorkspace(true), 0);
        ASSERT_EQ(core.SetIsSubDirSender(true), 0);
        ASSERT_EQ(core.SetTreatSmallFileType(4), 0);
        ASSERT_EQ(core.SetSmallFileUnit(1 << 20), 0);
        ASSERT_EQ(core.SetMergeFileUnit(1 << 20), 0);
    }
    // Alice sends the package of files and folders; Bob's client downloads it by itself.
    // The folder where it arrived (below Bob's account, workspace and sender folders).
    QString sendToBob(NorixCore& core, int port, const QStringList& files,
                      const QStringList& folders, const QString& downloads) {
        PageEvents events;
        QString pkgId;
        EXPECT_EQ(activate(core, port, "alice-token"), 0);
        EXPECT_EQ(
            core.CreatePackageV3("project-1", "package", "", {"bob"}, files, folders, 1, pkgId), 0);
        RealTimeTask upload;
        EXPECT_EQ(core.CreateUploadTask(pkgId, 1, upload), 0);
        EXPECT_EQ(waitFinished(core, events, 0, pkgId), upload.taskId);
        EXPECT_EQ(core.CloseActiveApp(0), 0);
        EXPECT_EQ(activate(core, port, "bob-token"), 0);
        EXPECT_FALSE(waitFinished(core, events, 1, pkgId).isEmpty());
        EXPECT_EQ(core.CloseActiveApp(0), 0);
        const QStringList workspaces =
            QDir(downloads + "/bob").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        return workspaces.size() == 1 ? downloads + "/bob/" + workspaces[0] + "/alice" : QString();
    }
    static int activate(NorixCore& core, int port, const QString& token) {
        QString version, key;
        int tasks = 0;
        return core.ActiveApp(0, "127.0.0.1", port, token, 0, 0, version, key, tasks);
    }

    QTemporaryDir work;
};

TEST_F(TransferEndToEndTest, TreeBundleAndLargeFileReachTheReceiverByteForByte) {
    nrx::test::DevServerProcess server(aliceAndBob());

    const QString source = work.path() + "/source";
    const QString tree = source + "/tree";
    const QString bundle = source + "/Bundle $1 'q' \"x\"";
    const QString large = source + "/large.bin";
    ASSERT_TRUE(writeTree(tree));
    ASSERT_TRUE(QDir().mkpath(bundle + "/inner"));
    ASSERT_TRUE(WriteSeededFile((bundle + "/inner/a.txt").toStdString(), 5000, 1));
    ASSERT_TRUE(WriteSeededFile((bundle + "/b.bin").toStdString(), 70000, 2));
    ASSERT_TRUE(WriteSeededFile(large.toStdString(), kLargeFileBytes, 200));
    const QString downloads = work.path() + "/downloads";
    NorixCore core("KEY", 1);
    ASSERT_NO_FATAL_FAILURE(setUpTransfers(core, downloads));

    // The sender.
    ASSERT_EQ(activate(core, server.RestPort(), "alice-token"), 0);
    PageEvents sent;
    QString pkgId;
    ASSERT_EQ(core.CreatePackageV3("project-1", "everything", "", {"bob"}, {bundle, large}, {tree},
                                   1, pkgId),
              0);
    RealTimeTask upload;
    ASSERT_EQ(core.CreateUploadTask(pkgId, 1, upload), 0);
    ASSERT_EQ(waitFinished(core, sent, 0, pkgId), upload.taskId);
    expectEachChangeOnce(sent, upload.taskId, UploadTaskCreated, UploadTaskTransferred,
                         UploadTaskFinished);
    ASSERT_EQ(core.CloseActiveApp(0), 0);

    // The receiver: the new package downloads by itself.
    ASSERT_EQ(activate(core, server.RestPort(), "bob-token"), 0);
    PageEvents received;
    const QString downloadTask = waitFinished(core, received, 1, pkgId);
    ASSERT_FALSE(downloadTask.isEmpty());
    expectEachChangeOnce(received, downloadTask, DownloadTaskCreated, DownloadTaskTransferred,
                         DownloadTaskFinished);
    int newPackages = 0;
    for (const PackageEvent& event : received.packages) {
        newPackages += event.packageId == pkgId && event.event == NRXEVT_PKG_NEW;
    }
    EXPECT_EQ(newPackages, 1);
    ASSERT_EQ(core.CloseActiveApp(0), 0);

    // Every byte, below bob / workspace / alice.
    const QStringList senderFolders =
        QDir(downloads + "/bob").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(senderFolders.size(), 1) << "one workspace folder";
    const QString target = downloads + "/bob/" + senderFolders[0] + "/alice";
    ASSERT_TRUE(QFileInfo(target).isDir()) << target.toStdString();
    std::map<QString, std::string> arrived = filesBelow(target);
    const QString zipName = QFileInfo(bundle).fileName() + ".zip";
    ASSERT_EQ(arrived.count(zipName), 1u);
    const QString unzipped = work.path() + "/unzipped";
    QProcess unzip;
    unzip.start("unzip", {"-q", target + "/" + zipName, "-d", unzipped});
    ASSERT_TRUE(unzip.waitForFinished(60000) && unzip.exitCode() == 0);
    arrived.erase(zipName);
    for (const auto& file : filesBelow(unzipped)) arrived[file.first] = file.second;
    const std::map<QString, std::string> expected = filesBelow(source);
    EXPECT_EQ(arrived.size(), expected.size()) << "no merged entry or partial file is left";
    int differing = 0;
    for (const auto& file : expected) {
        const auto found = arrived.find(file.first);
        if (found == arrived.end() || found->second != file.second) {
            if (++differing <= 5)
                ADD_FAILURE() << "differs or missing: " << file.first.toStdString();
        }
    }
    EXPECT_EQ(differing, 0);

    QStringList stores;
    QDirIterator it(appData(), {"task_record.db"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) stores << it.next();
    ASSERT_EQ(stores.size(), 2) << "the sender's and the receiver's";
    for (const QString& store : stores) expectAllFinished(store, 1);
}

TEST_F(TransferEndToEndTest, DownloadsTakeTheUsersModesWhileTheDataFolderStaysPrivate) {
    const UserMask mask(022);
    ASSERT_TRUE(MakeProgramDataPrivate(appData()));
    nrx::test::DevServerProcess server(aliceAndBob());

    // Small files go as merged entries and are unpacked on arrival, the empty folder is a
    // folder entry of its own, the large file comes whole: folders take the user's mask, each
    // file the mode its sender's file had.
    const QString source = work.path() + "/source";
    const QString tree = source + "/tree";
    const QString plain = source + "/plain.bin";
    ASSERT_TRUE(QDir().mkpath(tree + "/sub") && QDir().mkpath(tree + "/empty"));
    ASSERT_TRUE(WriteSeededFile((tree + "/a.txt").toStdString(), 300, 1));
    ASSERT_TRUE(WriteSeededFile((tree + "/sub/b.txt").toStdString(), 700, 2));
    ASSERT_EQ(chmod(QFile::encodeName(tree + "/a.txt").constData(), 0600), 0);
    ASSERT_TRUE(WriteSeededFile(plain.toStdString(), 3u << 20, 3));
    ASSERT_EQ(chmod(QFile::encodeName(plain).constData(), 0640), 0);
    const QString downloads = work.path() + "/downloads";
    NorixCore core("KEY", 1);
    ASSERT_NO_FATAL_FAILURE(setUpTransfers(core, downloads));
    const QString target = sendToBob(core, server.RestPort(), {plain}, {tree}, downloads);
    ASSERT_TRUE(QFileInfo(target).isDir()) << target.toStdString();

    struct Case {
        QString path;
        mode_t mode;
    };
    const Case arrived[] = {
        {downloads + "/bob", 0755},         {target, 0755},
        {target + "/tree", 0755},           {target + "/tree/sub", 0755},
        {target + "/tree/empty", 0755},     {target + "/tree/a.txt", 0600},
        {target + "/tree/sub/b.txt", 0644}, {target + "/plain.bin", 0640},
    };
    for (const Case& c : arrived) EXPECT_EQ(modeOf(c.path), c.mode) << c.path.toStdString();

    // Stores, logs and settings of both users: the owner's alone.
    int privateEntries = 0;
    QDirIterator it(appData(),
                    QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileInfo().isSymLink()) continue;
        EXPECT_EQ(modeOf(path) & 077, 0u) << path.toStdString();
        ++privateEntries;
    }
    EXPECT_GT(privateEntries, 4) << "both users' stores were written";
}

// Bob's download folder is a file system smaller than the file: his download task stops with
// 29 and stays stopped, the page told once, the data received so far kept; once the file
// system has room, starting the task again finishes it byte for byte.
TEST_F(TransferEndToEndTest, ADownloadThatCannotBeWrittenStopsWith29AndResumesOnceThereIsRoom) {
    constexpr uint64_t kPlainBytes = 3u << 20;
    const QString downloads = work.path() + "/downloads";
    ASSERT_TRUE(QDir().mkpath(downloads));
    nrx::test::SmallFileSystem room(downloads.toStdString(), kPlainBytes / 3);
    if (!room.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    nrx::test::DevServerProcess server(aliceAndBob());
    const QString plain = work.path() + "/plain.bin";
    ASSERT_TRUE(WriteSeededFile(plain.toStdString(), kPlainBytes, 5));
    NorixCore core("KEY", 1);
    ASSERT_NO_FATAL_FAILURE(setUpTransfers(core, downloads));

    PageEvents events;
    QString pkgId;
    ASSERT_EQ(activate(core, server.RestPort(), "alice-token"), 0);
    ASSERT_EQ(core.CreatePackageV3("project-1", "big", "", {"bob"}, {plain}, {}, 1, pkgId), 0);
    RealTimeTask upload;
    ASSERT_EQ(core.CreateUploadTask(pkgId, 1, upload), 0);
    ASSERT_EQ(waitFinished(core, events, 0, pkgId), upload.taskId);
    ASSERT_EQ(core.CloseActiveApp(0), 0);

    ASSERT_EQ(activate(core, server.RestPort(), "bob-token"), 0);
    // The package's download task as the page lists it, once it matches.
    const auto listed = [&](const std::function<bool(const RealTimeTask&)>& matches) {
        RealTimeTask found;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        EXPECT_TRUE(events.poll(core));
        int total = 0;
        QList<RealTimeTask> open;
        core.GetUnfinishedDownloadTaskList(0, 0, &total, open);
        for (const RealTimeTask& task : open)
            if (task.packageId == pkgId && matches(task)) found = task;
        return found;
    };
    const auto stopped = [](const RealTimeTask& task) { return task.taskState == Stopped; };
    RealTimeTask task;
    QElapsedTimer waited;
    waited.start();
    while (task.taskId.isEmpty() && waited.elapsed() < 120 * 1000) {
        task = listed(stopped);
        QThread::msleep(50);
    }
    ASSERT_FALSE(task.taskId.isEmpty()) << "the download never stopped";
    EXPECT_EQ(task.transferFlag, NRX_E_WRITE_REFUSED);
    // No retry follows: the task stays stopped with its code.
    for (int i = 0; i < 20; ++i) {
        QThread::msleep(100);
        const RealTimeTask now = listed([](const RealTimeTask&) { return true; });
        EXPECT_EQ(now.taskState, Stopped);
        EXPECT_EQ(now.transferFlag, NRX_E_WRITE_REFUSED);
    }
    EXPECT_EQ(events.byTask[task.taskId].count(DownloadTaskStopped), 1);
    QStringList partial;
    QDirIterator it(downloads, {"*.norix"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) partial << it.next();
    ASSERT_EQ(partial.size(), 1) << "what was received is kept";
    EXPECT_GT(QFileInfo(partial[0]).size(), 0);

    ASSERT_TRUE(room.Resize(4 * kPlainBytes));
    ASSERT_EQ(core.StartDownloadTask(task.taskId), 0);
    ASSERT_EQ(waitFinished(core, events, 1, pkgId), task.taskId);
    ASSERT_EQ(core.CloseActiveApp(0), 0);
    const QStringList workspaces =
        QDir(downloads + "/bob").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(workspaces.size(), 1);
    EXPECT_TRUE(nrx::test::SameBytes(
        nrx::test::ReadFileBytes(
            (downloads + "/bob/" + workspaces[0] + "/alice/plain.bin").toStdString()),
        nrx::test::ReadFileBytes(plain.toStdString())));
}

}  // namespace
