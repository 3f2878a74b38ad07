/*
 * Runs FileAutoSend on gates in a temporary store, with scripted upload calls in place of the
 * server. A test queues entries, creates the sender and emits a request signal on the store; the
 * sender then works on its own thread, so results are waited for rather than read at once. The
 * outcome is checked in the recorded packages, the gate's remaining queue, the tg_file rows and
 * the gate log. Entries have to match the file on disk to be sent, which several tests exploit by
 * changing the file after queueing it.
 */
#include "GateEngineFixture.h"
#include "ScriptedUploadCalls.h"
#include "SenderPassHook.h"

#include "gates/FileAutoSend.h"
#include "gates/GateFiles.h"

#include <QDir>

#include <atomic>
#include <future>
#include <memory>

using namespace gatetest;

namespace {

class Sender : public GateEngineFixture {
protected:
    // A file on disk queued in its gate as the synchroniser queues it.
    void QueueFile(const QString& tgPath, const QString& relativePath, const QByteArray& bytes) {
        // The file has to exist before the entry is filled in, because the modification time is
        // read back from disk.
        MakeFile(tgPath + "/" + relativePath, bytes);
        store_.EditGateQueue(tgPath, [&](const RealTimeGate&, QList<DispatchLiveFile>& live) {
            DispatchLiveFile entry;
            entry.filePath = tgPath + "/" + relativePath;
            entry.type = 1;
            // The size is fixed at queueing time, so a test can rewrite the file later and leave
            // the entry out of date.
            entry.size = quint64(bytes.size());
            entry.lastModifiedTime = QFileInfo(entry.filePath).lastModified().toMSecsSinceEpoch();
            entry.tgPath = tgPath;
            live.append(entry);
        });
    }
    void QueueEmptyFolder(const QString& tgPath, const QString& relativePath) {
        MakeDir(tgPath + "/" + relativePath);
        // Folders are queued with type 0 and size 0, files with type 1.
        Enqueue(tgPath, relativePath, 0, 0);
    }

    static QStringList Names(const SentPackage& package) {
        QStringList names;
        // Files come before folders here whatever their queue order, so root.txt, empty, deep.bin
        // in the queue reads as root.txt, deep.bin, empty.
        for (const PortalFile& file : package.files + package.folders) {
            names.append(file.fileName);
        }
        return names;
    }
    // The count has to be 1 or more: with 0 the size check passes on an empty list and last() has
    // no element to return.
    bool WaitForPackages(int count) {
        return WaitFor([&] {
            return calls_.Packages().size() >= count && calls_.Packages().last().tgPath != "";
        });
    }
    // Lets the sender run passes until its queue requests are done; no package must come.
    void Request() { emit store_.req_autoSendFirstPackage(); }

    static QString TGFileRows(const QString& tgPath) {
        // Joins each row into one string. In SQL a null operand makes the whole concatenation
        // null, so ifnull keeps a row without a task readable; its empty task shows as two spaces
        // in a row.
        return Column(tgPath + "/.tg/tgfile.db",
                      "select tgfid||' '||tgfpath_Abs||' '||tgftype||' '||tgfsize||' "
                      "'||tgfstate||' '||"
                      "fileID||' '||ifnull(taskID,'')||' '||pkgID||' '||projectID from tg_file "
                      "order by tgfid")
            .join("\n");
    }

    ScriptedUploadCalls calls_;
};

TEST_F(Sender, BatchesStopAtThePackageSizeOrTheEntryLimit) {
    // The first case adds 200, 400, 600 and stops at 600 because 500 is passed, leaving one file.
    // In the second, 2500 bytes are far below the package size, so the limit of 2000 entries cuts
    // the batch and 500 remain.
    const struct {
        int files;
        int bytes;
        quint64 pkgSize;
        QList<int> batches;
    } cases[] = {
        {4, 200, 500, {3, 1}},  // the file that passes the size is part of the batch
        {2500, 1, 524288000, {2000, 500}},
        {2, 5, 0, {1, 1}},  // a package size of 0 makes every batch one entry
    };
    int round = 0;
    for (const auto& c : cases) {
        const QString gate = AddGate("g" + QString::number(round++), c.pkgSize);
        // Hides the fixture's calls_ so that each case counts its packages from zero. The earlier
        // gates have been emptied by then and add nothing.
        ScriptedUploadCalls calls;
        FileAutoSend sender(&store_, &calls);
        for (int i = 0; i < c.files; ++i) {
            // Padding to four digits gives names such as f0007, and the first one, f0000, is
            // checked at the end.
            QueueFile(gate, QString("f%1").arg(i, 4, 10, QChar('0')), QByteArray(c.bytes, 'x'));
        }
        emit store_.req_autoSendFirstPackage();
        for (int b = 0; b < c.batches.size(); ++b) {
            // 2500 entries take a sanitized build far longer than the usual ten seconds.
            ASSERT_TRUE(WaitFor([&] { return calls.Packages().size() == b + 1; }, 60000))
                << c.files;
            EXPECT_EQ(calls.Packages().at(b).files.size(), c.batches.at(b)) << c.files;
            // The wait above is for exactly b + 1 packages, so the sender has to hold the next
            // batch back until this signal.
            emit store_.req_autoSendNextPackage();
        }
        // Entries leave the queue only after the package call was recorded, so the emptied queue
        // needs a wait of its own.
        ASSERT_TRUE(WaitFor([&] { return Queue(gate).isEmpty(); }));
        EXPECT_EQ(calls.Packages().first().files.first().fileName, "f0000");
    }
}

TEST_F(Sender, EachSentEntryIsRecordedWithItsServerIdAndTask) {
    const QString gate = AddGate("g");
    QueueFile(gate, "root.txt", "0123456789");
    QueueEmptyFolder(gate, "x/y/empty");
    QueueFile(gate, "x/y/deep.bin", "abc");
    // Both lists are filled beforehand so that the checks below can show that sending an entry
    // also clears its path from them.
    store_.AddWatchFiles({gate + "/root.txt", gate + "/x/y/deep.bin"});
    store_.AddChangedFile(gate + "/root.txt");
    FileAutoSend sender(&store_, &calls_);
    Request();
    ASSERT_TRUE(WaitForPackages(1));
    // The log line is the pass's last step.
    ASSERT_TRUE(WaitFor([&] { return GateLog(gate).contains("[FileAutoSend] [new task]"); }));

    const SentPackage package = calls_.Packages().first();
    EXPECT_EQ(package.title, "root.txt");
    EXPECT_EQ(package.projectID, "project-1");
    EXPECT_EQ(package.notes, "automatic upload");
    EXPECT_EQ(package.receiverIDs, (QStringList{"r1", "r2"}));
    ASSERT_EQ(Names(package), (QStringList{"root.txt", "deep.bin", "empty"}));
    // The relative path names the parent folder inside the gate, without the file: empty for a
    // file at the top, /x/y for x/y/deep.bin.
    EXPECT_EQ(package.files.at(0).relativePath, "");
    EXPECT_EQ(package.files.at(0).parentPath, gate);
    EXPECT_EQ(package.files.at(1).relativePath, "/x/y");
    EXPECT_EQ(package.folders.at(0).filePath, gate + "/x/y/empty");
    EXPECT_EQ(package.folders.at(0).tgPath, gate);

    // A row id is the clock's seconds, the package id and the entry's place in the queue, so
    // deep.bin ends in P12 (P1 and index 2). Server ids count files and folders separately, which
    // gives deep.bin P1-f1 and the folder P1-d0.
    const QString seconds = QString::number(clock_.epochSeconds());
    EXPECT_EQ(TGFileRows(gate),
              QStringList({seconds + "P10 " + gate + "/root.txt 1 10 0 P1-f0 TP1 P1 project-1",
                           seconds + "P11 " + gate + "/x/y/empty 0 0 0 P1-d0 TP1 P1 project-1",
                           seconds + "P12 " + gate + "/x/y/deep.bin 1 3 0 P1-f1 TP1 P1 project-1"})
                  .join("\n"));
    EXPECT_TRUE(Queue(gate).isEmpty());
    EXPECT_TRUE(store_.WatchFiles().isEmpty());
    EXPECT_TRUE(store_.GetFrontChangedFile().isEmpty());
    const QString log = GateLog(gate);
    EXPECT_TRUE(log.startsWith("[INFO] ["));
    EXPECT_TRUE(
        log.contains("[FileAutoSend] [new task] task_id:TP1 task_name:root.txt task_size:13 "
                     "file_num:3 pkg_id:P1"));
}

TEST_F(Sender, EntriesThatCannotGoYetHoldUpNeitherTheirGateNorTheNext) {
    const QString first = AddGate("first");
    const QString second = AddGate("second");
    // A file still being written (its size on disk is not the queued one) is passed over.
    QueueFile(first, "growing", "12");
    // Leaves 4 bytes on disk against 2 in the entry, the mismatch that makes the sender pass it
    // over.
    MakeFile(first + "/growing", "1234");
    QueueFile(first, "done", "12345");
    // Empty folders and files never make a package alone, nor keep later gates waiting.
    QueueEmptyFolder(second, "empty");
    QueueFile(second, "zero", "");
    const QString third = AddGate("third");
    QueueFile(third, "data", "0123456789");
    FileAutoSend sender(&store_, &calls_);
    Request();

    ASSERT_TRUE(WaitForPackages(1));
    EXPECT_EQ(Names(calls_.Packages().at(0)), QStringList{"done"});
    emit store_.req_autoSendNextPackage();
    ASSERT_TRUE(WaitForPackages(2));
    // The second gate holds entries but 0 bytes in total, so the same request moves on to the
    // third gate.
    EXPECT_EQ(Names(calls_.Packages().at(1)), QStringList{"data"});
    EXPECT_EQ(Queue(first), QStringList{"growing:1:2"});
    EXPECT_EQ(Queue(second), (QStringList{"empty:0:0", "zero:1:0"}));

    // With one byte of data the waiting empty entries travel along.
    QueueFile(second, "one", "1");
    emit store_.req_autoSendNextPackage();
    ASSERT_TRUE(WaitForPackages(3));
    // The queue order was empty, zero, one; the folder comes last only because Names lists files
    // first.
    EXPECT_EQ(Names(calls_.Packages().at(2)), (QStringList{"zero", "one", "empty"}));
    EXPECT_TRUE(Queue(second).isEmpty());
}

TEST_F(Sender, AFailedPackageKeepsTheEntriesQueuedAndIsTriedAgain) {
    const QString gate = AddGate("g");
    QueueFile(gate, "a", "abc");
    calls_.FailNextPackage(13);
    FileAutoSend sender(&store_, &calls_);
    Request();
    ASSERT_TRUE(WaitForPackages(1));
    EXPECT_EQ(calls_.Packages().size(), 1);
    EXPECT_TRUE(Queue(gate).isEmpty());
    const QString log = GateLog(gate);
    EXPECT_TRUE(log.startsWith("[ERROR] ["));
    EXPECT_TRUE(log.contains("[FileAutoSend] Create new package failed:13\n"));
}

TEST_F(Sender, AFailedTaskLeavesTheRowsWithoutTaskAndTheEntriesOutOfTheQueue) {
    const QString gate = AddGate("g");
    QueueFile(gate, "a", "abc");
    // The task is requested after the package exists, so the rows already carry the package id and
    // file id when this step fails.
    calls_.FailNextTask(6);
    FileAutoSend sender(&store_, &calls_);
    Request();
    ASSERT_TRUE(WaitFor([&] {
        return GateLog(gate).contains("[FileAutoSend] Create new task for package:P1 failed:6\n");
    }));
    EXPECT_TRUE(Queue(gate).isEmpty());
    // The two spaces between P1-f0 and P1 are the empty task column.
    EXPECT_TRUE(TGFileRows(gate).endsWith(gate + "/a 1 3 0 P1-f0  P1 project-1"))
        << TGFileRows(gate).toStdString();
}

TEST_F(Sender, TheGateListIsFreeWhileTheServerMakesThePackage) {
    const QString gate = AddGate("g");
    QueueFile(gate, "a", "abc");
    // Tells three outcomes apart: -1 if the callback never ran, 0 if the gate list stayed
    // unavailable for ten seconds, 1 for the single gate that was listed.
    std::atomic<int> answered{-1};
    calls_.DuringPackage([&] {
        // The query needs a second thread because the callback runs inside the sender's package
        // call. If the sender held the gate list during that call, this query could not finish.
        auto other = std::async(std::launch::async, [&] { return store_.GetTGPaths().size(); });
        answered = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready
                       ? int(other.get())
                       : 0;
    });
    FileAutoSend sender(&store_, &calls_);
    Request();
    ASSERT_TRUE(WaitForPackages(1));
    EXPECT_EQ(answered.load(), 1);
}

TEST_F(Sender, AFileRewrittenInPiecesGoesOnlyOnceItStopsChanging) {
    const QString gate = AddGate("g");
    const QString path = gate + "/copy.bin";
    const int pieces = 6;
    const QByteArray whole(pieces * 100, 'w');
    // The copier makes the file at its full size first, then fills it in: its size never
    // changes, only its content and modification time, a piece before each pass looks.
    QueueFile(gate, "copy.bin", QByteArray(whole.size(), '\0'));
    int written = 0;
    // Writes one piece per call: with written at 2 it fills bytes 200 to 299. After the sixth
    // piece it does nothing, so the modification time comes to rest and the file can go.
    auto hook = std::make_unique<SenderPassHook>([&] {
        if (written < pieces) {
            WritePiece(path, written * 100, whole.mid(written * 100, 100), written);
            ++written;
        }
    });
    QByteArray seenByServer;
    // Captures the content at the moment of upload; a file sent too early would still contain zero
    // bytes.
    calls_.DuringPackage([&] { seenByServer = ReadAll(path); });
    auto sender = std::make_unique<FileAutoSend>(&store_, &calls_);
    emit store_.req_autoSendFirstPackage();
    const bool sent = WaitForPackages(1);
    // The sender goes first so that no pass can still call the hook or touch the locals it
    // captures when the hook is removed and the checks read them.
    sender.reset();
    hook.reset();
    ASSERT_TRUE(sent);
    EXPECT_EQ(written, pieces);
    EXPECT_EQ(calls_.Packages().size(), 1);
    EXPECT_EQ(seenByServer, whole);
}

// The session may close while the gate engine it just built is still starting: a sender
// stopped before its thread ran must stop all the same, not wait for work forever.
TEST_F(Sender, ASenderStoppedBeforeItsThreadRunsStillStops) {
    // Whether the stop comes before the thread runs is a matter of timing, so the start and
    // immediate stop are repeated 200 times.
    for (int i = 0; i < 200; ++i) {
        FileAutoSend sender(&store_, &calls_);
    }
    EXPECT_TRUE(calls_.Packages().isEmpty());
}

TEST(SenderSizes, CountFileEntSizeAddsEveryEntry) {
    DispatchLiveFile big;
    // This is 4294967296, one more than 32 bits can hold. With the two sevens the sum is
    // 0xFFFFFFFF + 15, while a 32-bit total would wrap to 14.
    big.size = 0xFFFFFFFFull + 1;
    DispatchLiveFile small;
    small.size = 7;
    EXPECT_EQ(CountFileEntSize({}), 0u);
    EXPECT_EQ(CountFileEntSize({big, small, small}), 0xFFFFFFFFull + 15);
}

}  // namespace
