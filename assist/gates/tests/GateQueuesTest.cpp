/*
 * Tests the three kinds of lists that DataManager keeps: the watched paths, the queues of changed
 * folders and files, and each gate's queue of entries waiting for upload. The first tests use a
 * bare store and made-up paths, since those lists work on path text alone. The GateDetection tests
 * need a loaded store and real files: a folder listing goes into FindAndAddNewDispatchFile, which
 * returns what it newly queued, and the live queue is then read back through EditGateQueue.
 */
#include "GateStoreFixture.h"

#include "gates/DataManager.h"
#include "gates/DetachedCopy.h"
#include "gates/GateFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace gatetest;

namespace {

// Records the watch signals of a store.
struct WatchSignals {
    // Every signal is kept as a list of its own, so tests can count signals as well as paths. The
    // lambdas hold this without a context object, so the recorder must stay alive and in place
    // while the store can still signal.
    explicit WatchSignals(DataManager& store) {
        QObject::connect(&store, &DataManager::req_AddWatchFiles,
                         [this](const QStringList& paths) { added.append(paths); });
        QObject::connect(&store, &DataManager::req_RemoveWatchFiles,
                         [this](const QStringList& paths) { removed.append(paths); });
    }
    QList<QStringList> added;
    QList<QStringList> removed;
};

TEST(GateWatchList, EachPathIsWatchedOnceAndEverySignalCarriesOnlyTheChange) {
    DataManager store(nullptr);
    WatchSignals seen(store);
    store.AddWatchFiles({"/a/g", "/a/g/x"});
    store.AddWatchFile("/a/g");
    // Of these three only /a/g/y is new, and it is given twice, so the signal carries it once. The
    // earlier AddWatchFile for a known path and the later removal of an unknown one send no signal
    // at all, not an empty one.
    store.AddWatchFiles({"/a/g/x", "/a/g/y", "/a/g/y"});
    store.RemoveWatchFile("/a/none");
    store.RemoveWatchFiles({"/a/g/x", "/a/none"});

    EXPECT_EQ(seen.added, (QList<QStringList>{{"/a/g", "/a/g/x"}, {"/a/g/y"}}));
    EXPECT_EQ(seen.removed, (QList<QStringList>{{"/a/g/x"}}));
    EXPECT_EQ(store.WatchFiles(), (QStringList{"/a/g", "/a/g/y"}));
}

TEST(GateWatchList, AGatesDepthLimitsTheFoldersWatched) {
    // Depth counts the levels below the gate: /a/g/x is 1 and /a/g/x/y/z is 3, while 0 sets no
    // limit. A slash at the end counts as a further level, so /a/g/x/ passes at 2 but not at 1,
    // and it is kept as a path separate from /a/g/x. The gate itself and /a/gx/y, which only
    // shares its leading text, are left out at every depth.
    const struct {
        int depth;
        QStringList kept;
    } cases[] = {
        {0, {"/a/g/x", "/a/g/x/y", "/a/g/x/y/z", "/a/g/x/"}},
        {2, {"/a/g/x", "/a/g/x/y", "/a/g/x/"}},
        {1, {"/a/g/x"}},
    };
    const QStringList given{"/a/g/x", "/a/g/x/y", "/a/g/x/y/z", "/a/g/x/",
                            "/a/g",   "/a/gx/y",  "/a/g/x"};
    for (const auto& c : cases) {
        DataManager store(nullptr);
        WatchSignals seen(store);
        store.AddWatchFiles("/a/g", c.depth, given);
        EXPECT_EQ(store.WatchFiles(), c.kept) << c.depth;
        EXPECT_EQ(seen.added.size(), 1);
    }
    DataManager store(nullptr);
    WatchSignals seen(store);
    // One path is outside the gate and the other is two levels deep, so nothing is left to add and
    // no signal may be sent.
    store.AddWatchFiles("/a/g", 1, {"/b/x", "/a/g/x/y"});
    EXPECT_TRUE(seen.added.isEmpty());
}

TEST(GateWatchList, AGatesPathsLeaveTogether) {
    DataManager store(nullptr);
    WatchSignals seen(store);
    store.AddWatchFiles({"/a/g", "/a/gx", "/a/g/x", "/b"});
    // The gate goes together with what lies below it, but /a/gx stays: the match has to end at a
    // slash or at the end of the path.
    store.RemoveTGWatchQueue("/a/g");
    store.RemoveTGWatchQueue("/a/none");
    EXPECT_EQ(seen.removed, (QList<QStringList>{{"/a/g", "/a/g/x"}}));
    EXPECT_EQ(store.WatchFiles(), (QStringList{"/a/gx", "/b"}));
}

TEST(GateChangedQueues, FrontStaysUntilRemovedAndGatesLeaveTogether) {
    DataManager store(nullptr);
    EXPECT_EQ(store.GetFrontChangedDir(), "");
    // QString treats a null string and "" as equal, so the comparison above cannot tell them apart
    // and this check is needed.
    EXPECT_FALSE(store.GetFrontChangedDir().isNull());
    store.AddChangedDirs({"/a/g", "/a/gx", "/a/g/x", "/a/g"});
    store.AddChangedDir("/b");
    store.AddChangedFile("/a/g/x/f");
    store.AddChangedFile("/a/gx/f");
    store.AddChangedFile("/a/g/x/f");
    EXPECT_EQ(store.GetFrontChangedDir(), "/a/g");
    // Reading the front does not take it. A caller that never removes the path gets the same one
    // again.
    EXPECT_EQ(store.GetFrontChangedDir(), "/a/g");
    EXPECT_EQ(store.GetFrontChangedFile(), "/a/g/x/f");

    // One call clears the gate from both queues. Of the folders /a/g, /a/gx, /a/g/x and /b, the
    // second and fourth remain in their old order.
    store.RemoveTGChangedQueue("/a/g");
    EXPECT_EQ(store.GetFrontChangedDir(), "/a/gx");
    EXPECT_EQ(store.GetFrontChangedFile(), "/a/gx/f");

    store.RemoveChangedDirs({"/a/gx", "/none"});
    EXPECT_EQ(store.GetFrontChangedDir(), "/b");
    store.RemoveChangedDir("/b");
    store.RemoveChangedFiles({"/a/gx/f"});
    EXPECT_EQ(store.GetFrontChangedDir(), "");
    EXPECT_EQ(store.GetFrontChangedFile(), "");
}

class GateDetection : public GateStoreFixture {
protected:
    void SetUp() override {
        GateStoreFixture::SetUp();
        ASSERT_TRUE(Add("g"));
        gate_ = Gate("g");
    }

    // One detection pass over the gate as it is on disk now. The result holds only the entries
    // this pass added, not the whole queue.
    QList<DispatchLiveFile> Detect(bool* changed) {
        QList<QFileInfo> listing;
        GetFilesInDir(gate_, 0, true, listing);
        return store_->FindAndAddNewDispatchFile(gate_, listing, changed);
    }

    QList<DispatchLiveFile> Queue() {
        QList<DispatchLiveFile> queue;
        // The live list belongs to the store and is handed out only for the length of the
        // callback. Qt lists share their data when assigned, so a detached copy is taken for use
        // afterwards.
        store_->EditGateQueue(gate_, [&queue](const RealTimeGate&, QList<DispatchLiveFile>& live) {
            queue = DetachedCopy(live);
        });
        return queue;
    }

    static QStringList Paths(const QList<DispatchLiveFile>& entries, const QString& root) {
        QStringList paths;
        for (const DispatchLiveFile& entry : entries) {
            // Gives "relative path:type:size", such as "b/c.txt:1:5". The cut removes the root and
            // one slash, so each entry must lie below root.
            paths.append(entry.filePath.mid(root.size() + 1) + ":" + QString::number(entry.type) +
                         ":" + QString::number(entry.size));
        }
        return paths;
    }

    QString gate_;
};

TEST_F(GateDetection, ARealFolderIsQueuedOnceInListingOrder) {
    MakeFile(gate_ + "/a.txt", "abc");
    MakeFile(gate_ + "/b/c.txt", "12345");
    MakeDir(gate_ + "/b/empty");
    MakeFile(gate_ + "/b/.DS_Store", "x");
    MakeFile(gate_ + "/onlyds/.DS_Store", "x");
    MakeFile(gate_ + "/Sent/old.txt", "x");

    bool changed = false;
    const QList<DispatchLiveFile> queued = Detect(&changed);
    EXPECT_TRUE(changed);
    // Folder b is not an entry because it has content, but b/empty is. A folder holding nothing
    // but .DS_Store counts as empty, so onlyds is queued as a folder. Sent is skipped with all it
    // holds.
    EXPECT_EQ(Paths(queued, gate_),
              (QStringList{"a.txt:1:3", "b/c.txt:1:5", "b/empty:0:0", "onlyds:0:0"}));
    EXPECT_EQ(Paths(Queue(), gate_), Paths(queued, gate_));
    EXPECT_EQ(queued.first().tgPath, gate_);
    EXPECT_EQ(queued.first().lastModifiedTime,
              QFileInfo(gate_ + "/a.txt").lastModified().toMSecsSinceEpoch());
    EXPECT_EQ(queued.last().lastModifiedTime, 0);

    changed = false;
    EXPECT_TRUE(Detect(&changed).isEmpty());
    EXPECT_FALSE(changed);
    EXPECT_EQ(Queue().size(), 4);
}

TEST_F(GateDetection, DSStoreFilesAndFilledFoldersAreNotEntries) {
    MakeFile(gate_ + "/.DS_Store", "x");
    MakeFile(gate_ + "/full/f", "x");
    MakeFile(gate_ + "/onlyds/.DS_Store", "x");
    // The listing is written by hand so that the store itself meets the .DS_Store file and the
    // filled folder, whatever GetFilesInDir would leave out. The file in full is not queued
    // either: the store does not look into folders for further entries.
    const QList<QFileInfo> listing{QFileInfo(gate_ + "/.DS_Store"), QFileInfo(gate_ + "/full"),
                                   QFileInfo(gate_ + "/onlyds")};
    bool changed = false;
    EXPECT_EQ(Paths(store_->FindAndAddNewDispatchFile(gate_, listing, &changed), gate_),
              QStringList{"onlyds:0:0"});
}

TEST_F(GateDetection, AQueuedFileTakesItsNewSizeInsteadOfBeingQueuedAgain) {
    MakeFile(gate_ + "/a.txt", "abc");
    bool changed = false;
    ASSERT_EQ(Detect(&changed).size(), 1);
    MakeFile(gate_ + "/a.txt", "abcdef");
    changed = false;
    // The entry grows from 3 to 6 bytes in place. Since nothing was added, the result is empty and
    // changed stays false, although the queue now holds another size.
    EXPECT_TRUE(Detect(&changed).isEmpty());
    EXPECT_FALSE(changed);
    EXPECT_EQ(Paths(Queue(), gate_), QStringList{"a.txt:1:6"});
}

TEST_F(GateDetection, RecordedFilesComeBackOnlyWithAnotherSize) {
    MakeFile(gate_ + "/same.txt", "abc");
    MakeFile(gate_ + "/grown.txt", "abcdef");
    // Both records say 3 bytes. same.txt still has 3 and is passed over, while grown.txt has 6 and
    // is queued again with the new size.
    TGFile same{"t1", gate_ + "/same.txt", 1, 3, 1, 2, gate_, "id1", "task", "pkg", "prj"};
    TGFile grown{"t2", gate_ + "/grown.txt", 1, 3, 1, 2, gate_, "id2", "task", "pkg", "prj"};
    ASSERT_TRUE(store_->InsertLocalTGFile(gate_, {same, grown}));

    bool changed = false;
    EXPECT_EQ(Paths(Detect(&changed), gate_), QStringList{"grown.txt:1:6"});
}

TEST_F(GateDetection, AFileWhoseSizeCannotBeReadKeepsTheFolderChanged) {
    MakeFile(gate_ + "/vanishing.txt", "abc");
    QList<QFileInfo> listing;
    GetFilesInDir(gate_, 0, false, listing);
    // The file goes after the listing was taken, as can happen between a scan and its use. Nothing
    // can be queued for it, and changed has to be true so that the folder is looked at again.
    ASSERT_TRUE(QFile::remove(gate_ + "/vanishing.txt"));
    bool changed = false;
    EXPECT_TRUE(store_->FindAndAddNewDispatchFile(gate_, listing, &changed).isEmpty());
    EXPECT_TRUE(changed);
    EXPECT_TRUE(Queue().isEmpty());
}

TEST_F(GateDetection, AListingForAnUnknownGateQueuesNothing) {
    MakeFile(gate_ + "/a.txt", "abc");
    QList<QFileInfo> listing;
    GetFilesInDir(gate_, 0, false, listing);
    bool changed = false;
    // The path lies below a known gate but is not one itself. Gates are found by their exact path,
    // so neither the detection nor the edit falls back to the gate around it.
    EXPECT_TRUE(store_->FindAndAddNewDispatchFile(gate_ + "/a", listing, &changed).isEmpty());
    EXPECT_FALSE(changed);
    EXPECT_FALSE(
        store_->EditGateQueue(gate_ + "/a", [](const RealTimeGate&, QList<DispatchLiveFile>&) {}));
}

TEST_F(GateDetection, TheFirstGateWithQueuedEntriesIsEditedFirst) {
    const TGBase other = SampleBase(dir_.path() + "/h", "u1");
    MakeGateFolder(other);
    // This gate is added after g, whose queue is empty, so the search has to pass over g to reach
    // it. It is also added with 0 as its enable value, which does not keep its entries from being
    // queued or edited.
    ASSERT_TRUE(store_->AppendDispatchGate(other, 0, 0));
    MakeFile(other.tgPath + "/x", "1");
    QList<QFileInfo> listing;
    GetFilesInDir(other.tgPath, 0, false, listing);
    bool changed = false;
    ASSERT_EQ(store_->FindAndAddNewDispatchFile(other.tgPath, listing, &changed).size(), 1);

    QString edited;
    EXPECT_TRUE(
        store_->EditFirstQueuedGate([&](const RealTimeGate& gate, QList<DispatchLiveFile>& live) {
            edited = gate.tgPath;
            live.clear();
        }));
    EXPECT_EQ(edited, other.tgPath);
    // Clearing the list in the callback emptied the store's own queue. No gate has entries now, so
    // the call returns false.
    EXPECT_FALSE(store_->EditFirstQueuedGate([](const RealTimeGate&, QList<DispatchLiveFile>&) {}));
}

}  // namespace
