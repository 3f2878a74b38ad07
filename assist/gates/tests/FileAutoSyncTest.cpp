/*
 * Runs FileAutoSync on real directories and checks how it brings a gate's queue in line with the
 * disk. Tests report a path through the store's lists of changed folders and files; the
 * synchroniser takes the front path, compares, edits the queue and the watch list, logs the step
 * and drops the path once it is settled. It works on its own thread, so tests wait for the queue,
 * the lists or the log to reach the expected state before they check the rest.
 */
#include "GateEngineFixture.h"

#include "gates/FileAutoSync.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

using namespace gatetest;

namespace {

class Synchroniser : public GateEngineFixture {};

TEST_F(Synchroniser, ANewFileIsQueuedWatchedAndSentForAndItsFolderSettles) {
    const QString gate = AddGate("g");
    MakeFile(gate + "/a.txt", "abc");
    MakeDir(gate + "/empty");
    // Attached before the synchroniser exists, so a wake sent by its very first pass is counted
    // too.
    QSignalSpy wakes(&store_, &DataManager::req_autoSendFirstPackage);
    store_.AddChangedDir(gate);
    FileAutoSync sync(&store_);

    // A folder whose scan found changes stays in the list and is scanned again. It leaves only
    // after a scan without differences, so an empty list means that the queue is complete.
    ASSERT_TRUE(WaitFor([&] { return store_.GetFrontChangedDir().isEmpty(); }));
    // Each string is name, type and size: a file of 3 bytes gives a.txt:1:3, an empty folder
    // empty:0:0.
    EXPECT_EQ(Queue(gate), (QStringList{"a.txt:1:3", "empty:0:0"}));
    // Only the file is watched; the empty folder is queued but not added here.
    EXPECT_EQ(store_.WatchFiles(), QStringList{gate + "/a.txt"});
    EXPECT_EQ(wakes.count(), 1) << "the second scan finds nothing new";
    const QString log = GateLog(gate);
    EXPECT_TRUE(
        log.contains("[FileAutoSync] new file:" + gate + "/a.txt type:1 size:3 lastModifiedTime:"));
    EXPECT_TRUE(log.contains("[FileAutoSync] new file:" + gate +
                             "/empty type:0 size:0 lastModifiedTime:0"));
    EXPECT_TRUE(
        log.contains("[FileAutoSync] [Sync dir modified(new subfile, new subdir)] " + gate));
}

TEST_F(Synchroniser, ADeletedSubfolderTakesItsQueuedFilesAlong) {
    const QString gate = AddGate("g");
    for (const char* name : {"s/1", "s/2", "s/3", "keep"}) {
        MakeFile(gate + "/" + name, "xx");
    }
    store_.AddChangedDir(gate);
    FileAutoSync sync(&store_);
    // Four files give four entries, as a folder with content is not queued itself. Waiting for the
    // settled list as well keeps the first scan apart from the deletion that follows.
    ASSERT_TRUE(
        WaitFor([&] { return Queue(gate).size() == 4 && store_.GetFrontChangedDir().isEmpty(); }));

    QDir(gate + "/s").removeRecursively();
    // Only the gate is reported, not s, so the scan of the parent has to find the missing files
    // below it.
    store_.AddChangedDir(gate);
    ASSERT_TRUE(WaitFor([&] { return Queue(gate) == QStringList{"keep:1:2"}; }));
    // The log line is written after the queue was changed, so it has to be waited for separately.
    ASSERT_TRUE(WaitFor([&] {
        return GateLog(gate).contains(
            "[FileAutoSync] [Sync dir modified(subfile removed/rename, subdir "
            "removed/rename)] " +
            gate);
    }));
    const QString log = GateLog(gate);
    // One line for each of s/1, s/2 and s/3; keep must not add a fourth.
    EXPECT_EQ(log.count("[FileAutoSync] file is removed:"), 3);
    EXPECT_TRUE(log.contains("[FileAutoSync] file is removed:" + gate + "/s/2 type:1 size:2 "));
    EXPECT_FALSE(store_.WatchFiles().contains(gate + "/s/1"));
}

TEST_F(Synchroniser, AChangedFileRefreshesOrLeavesItsQueuedEntry) {
    const QString gate = AddGate("g");
    MakeFile(gate + "/grows", "1");
    MakeFile(gate + "/goes", "1");
    store_.AddChangedDir(gate);
    FileAutoSync sync(&store_);
    ASSERT_TRUE(
        WaitFor([&] { return Queue(gate).size() == 2 && store_.GetFrontChangedDir().isEmpty(); }));

    // Goes from 1 to 5 bytes, which has to update the existing entry to grows:1:5 instead of
    // adding a second one.
    MakeFile(gate + "/grows", "12345");
    ASSERT_TRUE(QFile::rename(gate + "/goes", gate + "/renamed"));
    store_.AddChangedFile(gate + "/grows");
    store_.AddChangedFile(gate + "/goes");
    // The renamed file is on disk but not in the queue yet: a file report only handles the
    // reported path, and new names are found by a folder scan.
    ASSERT_TRUE(WaitFor([&] { return Queue(gate) == QStringList{"grows:1:5"}; }));
    ASSERT_TRUE(WaitFor([&] { return store_.GetFrontChangedFile().isEmpty(); }));
    EXPECT_EQ(store_.WatchFiles(), QStringList{gate + "/grows"});
    const QString log = GateLog(gate);
    EXPECT_TRUE(log.contains("[FileAutoSync] [Sync file modified] " + gate + "/grows"));
    EXPECT_TRUE(log.contains("[FileAutoSync] [Sync file removed/rename] " + gate + "/goes"));

    // The next scan of the gate takes the new name as a new entry: it is sent once, not twice.
    store_.AddChangedDir(gate);
    ASSERT_TRUE(WaitFor([&] { return Queue(gate) == QStringList{"grows:1:5", "renamed:1:1"}; }));
}

TEST_F(Synchroniser, AVanishedFolderDropsEverythingQueuedBelowIt) {
    const QString gate = AddGate("g");
    // The folder gone is never made on disk, so its entries stand for something that was queued
    // and then vanished.
    Enqueue(gate, "gone", 0, 0);
    Enqueue(gate, "gone/x", 1, 4);
    // Shares the leading text with gone but is not inside it. A plain prefix comparison without
    // the separator would remove this entry too.
    Enqueue(gate, "gone-not", 1, 4);
    MakeFile(gate + "/gone-not", "1234");
    store_.AddWatchFiles({gate + "/gone/x", gate + "/gone-not"});
    store_.AddChangedDir(gate + "/gone");
    FileAutoSync sync(&store_);
    // The log line is the step's last action.
    ASSERT_TRUE(WaitFor([&] {
        return GateLog(gate).contains("[FileAutoSync] [Sync dir removed] " + gate + "/gone");
    }));
    EXPECT_TRUE(store_.GetFrontChangedDir().isEmpty());
    EXPECT_EQ(Queue(gate), QStringList{"gone-not:1:4"});
    EXPECT_EQ(store_.WatchFiles(), QStringList{gate + "/gone-not"});
}

TEST_F(Synchroniser, AGateThatLostItsDatabaseIsDroppedFromMemory) {
    const QString gate = AddGate("g");
    const QString other = AddGate("h");
    MakeFile(gate + "/a", "1");
    // The gate's own path is watched as well, so the emptied list below shows that the root goes
    // along with its files.
    store_.AddWatchFiles({gate, gate + "/a"});
    // Makes sure that there is a database to remove, even if it appears only after AddGate has
    // returned.
    ASSERT_TRUE(WaitFor([&] { return QFile::exists(gate + "/.tg/tgfile.db"); }));
    ASSERT_TRUE(QFile::remove(gate + "/.tg/tgfile.db"));
    FileAutoSync sync(&store_);
    QSignalSpy removed(&sync, &FileAutoSync::tgRemoved);
    // Reported only after the spy is attached, because handling this path is what makes the
    // synchroniser notice the loss and emit the signal.
    store_.AddChangedFile(gate + "/a");

    ASSERT_TRUE(WaitFor([&] { return removed.count() == 1; }));
    EXPECT_EQ(removed.at(0).at(0).toString(), gate);
    // An empty string means that no gate owns the path. The other gate still has its database and
    // has to stay known.
    EXPECT_EQ(store_.FindTGPath(gate + "/a"), "");
    EXPECT_EQ(store_.FindTGPath(other), other);
    EXPECT_TRUE(store_.WatchFiles().isEmpty());
    EXPECT_TRUE(store_.GetFrontChangedFile().isEmpty());
}

// A session that closes right after it opened stops the synchroniser before its thread ran.
TEST_F(Synchroniser, AStopBeforeTheFirstPassEndsTheThread) {
    // Each round destroys the object right after its construction; the repeats give the stop many
    // chances to come before the thread's first pass.
    for (int i = 0; i < 200; ++i) FileAutoSync sync(&store_);
}

TEST_F(Synchroniser, PathsOfNoGateAreForgotten) {
    AddGate("g");
    // Neither path lies in the one gate that exists. The synchroniser works from the front of
    // these lists, so a path it could not assign has to be removed or it would keep coming up.
    store_.AddChangedDir(dir_.path() + "/elsewhere");
    store_.AddChangedFile(dir_.path() + "/elsewhere/f");
    store_.AddWatchFiles({dir_.path() + "/elsewhere", dir_.path() + "/elsewhere/f"});
    FileAutoSync sync(&store_);
    ASSERT_TRUE(WaitFor([&] {
        return store_.GetFrontChangedDir().isEmpty() && store_.GetFrontChangedFile().isEmpty() &&
               store_.WatchFiles().isEmpty();
    }));
}

}  // namespace
