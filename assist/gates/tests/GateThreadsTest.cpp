// The gate store from the threads that use it at once: the controller and the local API (gate
// operations), the watcher (watch list, changed queues), the synchroniser (detection) and the
// sender (taking queued entries and recording them), all on one store and its databases.
#include "GateStoreFixture.h"

#include "gates/ConnectionPool.h"
#include "gates/DataManager.h"
#include "gates/GateFiles.h"
#include "gates/GateLog.h"
#include "gates/TGBaseFile.h"
#include "gates/TGFileDao.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace gatetest;

namespace {

// The sender's loop ends at this count, and the closing check expects as many rows in the gate's
// database.
constexpr int kFiles = 40;

class GateThreads : public GateStoreFixture {
protected:
    void SetUp() override {
        GateStoreFixture::SetUp();
        ASSERT_TRUE(Add("g"));
        gate_ = Gate("g");
        // Spreads the files over d0 to d3, ten in each, with sizes from 0 to 39 bytes: f13 lies in
        // d1 and holds 13 bytes.
        for (int i = 0; i < kFiles; ++i) {
            MakeFile(QString("%1/d%2/f%3").arg(gate_).arg(i % 4).arg(i), QByteArray(i, 'x'));
        }
    }

    QString gate_;
};

TEST_F(GateThreads, EveryEntryIsSentOnceWhileTheGateListChanges) {
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};

    // Offers the whole folder again on each turn, including files already queued or recorded, so a
    // store that queued one twice would show up as a duplicate row. It must run until the sender
    // is through, because it is what feeds the queue.
    std::thread synchroniser([&] {
        while (!done) {
            QList<QFileInfo> listing;
            GetFilesInDir(gate_, 0, false, listing);
            bool changed = false;
            store_->FindAndAddNewDispatchFile(gate_, listing, &changed);
            store_->AddChangedDir(gate_);
            store_->RemoveChangedDir(store_->GetFrontChangedDir());
        }
    });
    std::thread sender([&] {
        int batch = 0;
        while (sent < kFiles) {
            store_->EditFirstQueuedGate(
                [&](const RealTimeGate& gate, QList<DispatchLiveFile>& live) {
                    QList<TGFile> rows;
                    // Takes at most three entries a pass, fewer when the queue is shorter, so
                    // forty files need at least fourteen passes. The batch number keeps the ids
                    // apart from pass to pass: b0-2 is followed by b1-0.
                    for (int i = 0; i < 3 && i < live.size(); ++i) {
                        const DispatchLiveFile& entry = live.at(i);
                        rows.append(TGFile{QString("b%1-%2").arg(batch).arg(i), entry.filePath,
                                           entry.type, entry.size, entry.lastModifiedTime, 0,
                                           gate.tgPath, "", "", "", ""});
                    }
                    // The rows are recorded before the entries leave the queue. A failed insert
                    // returns from the callback here, with nothing erased or counted.
                    ASSERT_TRUE(store_->InsertLocalTGFile(gate.tgPath, rows));
                    live.erase(live.begin(), live.begin() + rows.size());
                    sent += rows.size();
                    ++batch;
                });
            LogInfo(gate_, "[FileAutoSend] pass");
        }
    });
    std::thread watcher([&] {
        for (int i = 0; !done; ++i) {
            const QString path = QString("%1/d%2").arg(gate_).arg(i % 4);
            // Each turn removes the watch it added, and done is read only between turns, so the
            // thread cannot stop with a watch left behind.
            store_->AddWatchFiles(gate_, 2, {path});
            store_->AddChangedFile(path + "/f");
            store_->RemoveWatchFile(path);
            store_->RemoveTGChangedQueue(gate_);
        }
    });
    std::thread controller([&] {
        const TGBase other = SampleBase(dir_.path() + "/h", "u1");
        MakeGateFolder(other);
        for (int i = 0; !done; ++i) {
            EXPECT_TRUE(store_->AppendDispatchGate(other, 0, 0));
            store_->MoveDispatchGate2Begin(other.tgPath);
            store_->StartDispatchGate(other.tgPath);
            QList<RealTimeGate> gates;
            store_->GetDispatchGateInfo(gates);
            // The second gate is being added, moved to the front and removed around this lookup,
            // yet a path in the first gate must still resolve to that gate.
            EXPECT_EQ(store_->FindTGPath(gate_ + "/d1/f1"), gate_);
            store_->RemoveDispatchGate(other.tgPath);
            LogError(gate_, QString("controller %1").arg(i));
        }
    });

    sender.join();
    // Set only after the sender has finished, so the other three threads keep working against it
    // for its whole run.
    done = true;
    synchroniser.join();
    watcher.join();
    controller.join();

    QStringList paths = Column(TGMetaFilePath(gate_, "tgfile.db"),
                               "select tgfpath_Abs from tg_file order by tgfpath_Abs");
    EXPECT_EQ(paths.size(), kFiles);
    // removeDuplicates changes the list and returns how many it dropped, so the size is checked
    // first. Together the two checks mean forty rows with forty different paths.
    EXPECT_EQ(paths.removeDuplicates(), 0);
    EXPECT_TRUE(store_->WatchFiles().isEmpty());
}

TEST_F(GateThreads, TheConnectionPoolNeverHandsOutMoreThanSevenNames) {
    std::vector<std::thread> threads;
    std::atomic<bool> tooMany{false};
    for (int t = 0; t < 10; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Each thread holds one connection at a time and drops it at the end of the turn.
                // Ten threads plus the store's two could want twelve names at once, well over
                // seven.
                TGFileDao dao(QString("%1/pool-%2-%3.db").arg(dir_.path()).arg(t).arg(i));
                if (ConnectionPool::usedNames().size() > 7) {
                    tooMany = true;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(tooMany);
    EXPECT_EQ(ConnectionPool::usedNames().size(), 2);  // the store's own two
}

}  // namespace
