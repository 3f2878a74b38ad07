// A user session of the core with the real kit against the development server: a folder of
// many small files goes up as merged entries through the file-access callbacks and comes
// back down to the same user; a server stop in the middle of a transfer takes the session
// offline and its restart brings the transfers back.

#include "DevServerProcess.h"
#include "FileBytes.h"
#include "FilesBelow.h"
#include "KitServerSession.h"

#include "core/IOContext.h"
#include "core/NorixCore.h"
#include "dispatch/NorixDao.h"
#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <map>

#include <unistd.h>

namespace {

// Waits by running this thread's event loop between checks of done, so queued events that move the
// session on are delivered; a plain sleep would hold them back. Returns false once the time is up.
bool processUntil(const std::function<bool()>& done, int seconds = 90) {
    return QTest::qWaitFor(done, seconds * 1000);
}

class SessionEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The network flag is static, shared by every core in the process, so a value left by an
        // earlier test would carry over.
        NorixCore::SetOutNetwork(false);
        // The stores lie below this folder, so tasks from an earlier test must be gone before a
        // core signs in.
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
        downloads = work.path() + "/downloads";
        QDir().mkpath(downloads);
    }
    // Runs even when an ASSERT ends the test while the session is offline.
    void TearDown() override { NorixCore::SetOutNetwork(false); }

    // Downloads straight into the download folder, without account and sender folders.
    static void downloadFlat(NorixCore& core) {
        ASSERT_EQ(core.SetIsSubDirAccount(false), 0);
        ASSERT_EQ(core.SetIsSubDirWorkspace(false), 0);
        ASSERT_EQ(core.SetIsSubDirSender(false), 0);
    }
    // Signs in to the server on the given port and returns 0 on success; the version, key and task
    // count it fills in are dropped.
    int activate(NorixCore& core, int port) {
        QString version, key;
        int tasks = 0;
        return core.ActiveApp(0, "127.0.0.1", port, "demo-token", 0, 0, version, key, tasks);
    }
    // True once the dispatcher has closed every task as finished.
    static bool finished(NorixDispatch* dispatch, int seconds = 90) {
        // An empty queue also satisfies this, so call it only after the task has been created.
        return processUntil([&] { return dispatch->TaskQueueSize() == 0; }, seconds);
    }

    QTemporaryDir work;
    QString downloads;
};

TEST_F(SessionEndToEndTest, AFolderOfSmallFilesGoesUpMergedAndComesDownWhole) {
    // Declared before the core, so the server outlives it and can still answer while the session
    // closes.
    nrx::test::DevServerProcess server;
    const QString source = work.path() + "/album";
    std::map<QString, std::string> expected;
    for (int i = 0; i < 60; ++i) {
        // For i = 7 this is part1/photo-7.bin with 359 bytes. Sizes run from 100 to 2283 bytes,
        // 71490 in total, far below the 1048576 set for both units further down.
        const QString rel = QString("part%1/photo-%2.bin").arg(i % 3).arg(i);
        QDir().mkpath(QFileInfo(source + "/" + rel).path());
        ASSERT_TRUE(WriteSeededFile((source + "/" + rel).toStdString(), 100 + i * 37, i));
        // Keys begin with album/ because the folder's own name is expected below the download
        // folder.
        expected["album/" + rel] = nrx::test::ReadFileBytes((source + "/" + rel).toStdString());
    }

    NorixCore core("KEY", 1);
    UserSession& session = core.Session();
    downloadFlat(core);
    ASSERT_EQ(core.SetDownloadDir(downloads), 0);
    ASSERT_EQ(core.SetTreatSmallFileType(4), 0);
    ASSERT_EQ(core.SetSmallFileUnit(1 << 20), 0);
    ASSERT_EQ(core.SetMergeFileUnit(1 << 20), 0);
    ASSERT_EQ(activate(core, server.RestPort()), 0);

    QString pkgId;
    ASSERT_EQ(core.CreatePackageV3("project-1", "album", "", {}, {}, {source}, 1, pkgId), 0);
    // Without this check, the zero expected after the upload would also hold if nothing had ever
    // been merged.
    ASSERT_GT(session.Parts().io->MemberCount(), 0) << "the small files were merged";

    RealTimeTask upload;
    ASSERT_EQ(core.CreateUploadTask(pkgId, 1, upload), 0);
    QList<RealTimeFile> files;
    // Read before events are processed, while the task is still queued and its files can be
    // listed.
    session.Parts().upload->GetRealTimeFileList(upload.taskId, files);
    int merged = 0;
    for (const RealTimeFile& file : files) merged += file.fileComposition == 4;
    EXPECT_GT(merged, 0);
    ASSERT_TRUE(finished(session.Parts().upload));
    // Every verified merged entry took its members along, in memory and in the store.
    EXPECT_EQ(session.Parts().io->MemberCount(), 0);
    // The rows belong to the caller. The check on them is an EXPECT, so qDeleteAll is reached even
    // when it fails.
    QList<SFile*> rows;
    session.Parts().dao->SearchSmallFile(&rows);
    EXPECT_TRUE(rows.isEmpty());
    qDeleteAll(rows);

    RealTimeTask download;
    ASSERT_EQ(core.CreateDownloadTask(pkgId, 1, download), 0);
    ASSERT_TRUE(finished(session.Parts().download));
    const std::map<QString, std::string> received = filesBelow(downloads);
    // Equal counts, together with each expected path being found below, mean that the two sets of
    // files are the same.
    EXPECT_EQ(received.size(), expected.size()) << "no merged entry or partial file is left";
    for (const auto& file : expected) {
        const auto found = received.find(file.first);
        // This must be an ASSERT, since the next line dereferences found.
        ASSERT_NE(found, received.end()) << file.first.toStdString();
        EXPECT_TRUE(found->second == file.second) << file.first.toStdString();
    }
    EXPECT_EQ(core.CloseActiveApp(0), 0);
}

// SQLite writes into what it finds at a store's companions: a user's file linked in at one
// (another name of the same file) is set aside at the sign-in and keeps its bytes.
TEST_F(SessionEndToEndTest, AUsersFileLinkedInAtAStoreCompanionKeepsItsBytes) {
    nrx::test::DevServerProcess server;
    NorixCore core("KEY", 1);
    // The first sign-in creates the stores, so that their folder can be found by searching for
    // task_record.db.
    ASSERT_EQ(activate(core, server.RestPort()), 0);
    QDirIterator found(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
                       {"task_record.db"}, QDir::Files, QDirIterator::Subdirectories);
    ASSERT_TRUE(found.hasNext());
    const QString store = QFileInfo(found.next()).path();
    // Closed first, so the companions aren't swapped beneath open databases.
    ASSERT_EQ(core.CloseActiveApp(0), 0);

    const std::string bytes(40000, 'u');
    std::map<QString, QString> linked;  // store path -> the user's file
    for (const char* name :
         {"file_record.db-shm", "file_record.db-wal", "task_record.db-shm", "task_record.db-wal"}) {
        const QString own = work.path() + "/" + name;
        ASSERT_TRUE(nrx::test::WriteFileBytes(own.toStdString(), bytes));
        // link() fails on a name that exists. The result is ignored because a companion may
        // already be gone after the close.
        QFile::remove(store + "/" + name);
        // A hard link is a second name for the same bytes, so a write through the store path would
        // show in the user's file. It needs both folders on one file system.
        ASSERT_EQ(::link(QFile::encodeName(own), QFile::encodeName(store + "/" + name)), 0);
        linked[store + "/" + name] = own;
    }
    ASSERT_EQ(activate(core, server.RestPort()), 0);
    // The close is part of the check, as SQLite may also write to the companions then.
    EXPECT_EQ(core.CloseActiveApp(0), 0);
    for (const auto& [at, own] : linked) {
        // Read through the user's own path, since the store path may by now name a different file.
        EXPECT_TRUE(nrx::test::ReadFileBytes(own.toStdString()) == bytes) << at.toStdString();
    }
}

TEST_F(SessionEndToEndTest, AServerStopTakesTheSessionOfflineAndItsRestartBringsTransfersBack) {
    nrx::test::TempDir data;
    nrx::test::DevServerConfig config;
    // The data folder belongs to the test, not to a server process, so the second server finds the
    // package and what was already received.
    config.dataDir = data.path();
    auto server = std::make_unique<nrx::test::DevServerProcess>(config);
    // The restart must listen on the first server's port, the one the session signed in to.
    config.restPort = server->RestPort();

    const QString source = work.path() + "/big.bin";
    ASSERT_TRUE(WriteSeededFile(source.toStdString(), 16 << 20, 99));
    NorixCore core("KEY", 1);
    UserSession& session = core.Session();
    downloadFlat(core);
    ASSERT_EQ(core.SetDownloadDir(downloads), 0);
    ASSERT_EQ(core.SetMaxUploadBitrate(32ull << 20), 0);  // slow enough to stop midway
    ASSERT_EQ(activate(core, server->RestPort()), 0);
    QString pkgId;
    ASSERT_EQ(core.CreatePackageV3("project-1", "big", "", {}, {source}, {}, 1, pkgId), 0);
    RealTimeTask upload;
    ASSERT_EQ(core.CreateUploadTask(pkgId, 1, upload), 0);
    QList<RealTimeFile> files;
    session.Parts().upload->GetRealTimeFileList(upload.taskId, files);
    // One file of 16 MiB gives one entry, whose id is then followed to see the transfer start.
    ASSERT_EQ(files.size(), 1);
    const QString fileId = files[0].fileId;
    // Stopping earlier could hit a file that hasn't begun, which wouldn't test an interrupted
    // transfer. The state is read only after the lookup has returned 0.
    ASSERT_TRUE(processUntil([&] {
        RealTimeFile file;
        return session.Parts().upload->GetRealTimeFile(fileId, file) == 0 &&
               file.fileState == Transferring;
    }));

    server->Stop();
    ASSERT_TRUE(processUntil([] { return NorixCore::IsOutNetwork(); }));
    // Losing the server doesn't close the session: it stays active, and CheckSession answers 13
    // while offline.
    EXPECT_TRUE(core.IsActive());
    EXPECT_EQ(core.CheckSession(), 13);

    // The new process is started before the assignment destroys the old object, so the port must
    // already have been released by Stop().
    server = std::make_unique<nrx::test::DevServerProcess>(config);
    ASSERT_TRUE(processUntil([] { return !NorixCore::IsOutNetwork(); }));
    // No new upload task is created; the interrupted one has to finish by itself, with twice the
    // usual time allowed.
    ASSERT_TRUE(finished(session.Parts().upload, 180));

    RealTimeTask download;
    ASSERT_EQ(core.CreateDownloadTask(pkgId, 1, download), 0);
    ASSERT_TRUE(finished(session.Parts().download, 180));
    // Comparing the bytes shows that the interruption left no gap or repeated part. downloadFlat()
    // is why the file lies directly in the download folder.
    EXPECT_TRUE(
        nrx::test::SameBytes(nrx::test::ReadFileBytes((downloads + "/big.bin").toStdString()),
                             nrx::test::ReadFileBytes(source.toStdString())));
    EXPECT_EQ(core.CloseActiveApp(0), 0);
}

}  // namespace
