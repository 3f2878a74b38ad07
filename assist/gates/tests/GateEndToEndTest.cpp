// The gate engine of a user session end to end: real gate folders, the real core and kit, the
// development server's storage as the judge of what arrived.
#include "GateSessionFixture.h"
#include "IconRequests.h"
#include "SenderPassHook.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>

#include <atomic>

using namespace gatetest;

namespace {

constexpr quint64 kDefaultPkgSize = 524288000;

QByteArray SeededBytes(int size, int seed) {
    QByteArray bytes(size, '\0');
    quint32 state = quint32(seed) * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = char(state >> 24);
    }
    return bytes;
}

class GateEndToEnd : public GateSessionFixture {};

TEST_F(GateEndToEnd, FilesCopiedInPiecesGoUpOnceWholeAfterTheyStopChanging) {
    const QString gate = AddGate("g", kDefaultPkgSize);
    const int pieces = 8;
    const int pieceSize = 4096;
    const QByteArray whole = SeededBytes(pieces * pieceSize, 1);
    // One copier appends, so the file grows; the other made the file at its full size first
    // and fills it in, so only its content and modification time change.
    const QString grown = gate + "/grown.bin";
    const QString filled = gate + "/filled.bin";
    MakeFile(grown, whole.left(pieceSize));
    MakeFile(filled, QByteArray(whole.size(), '\0'));
    WritePiece(filled, 0, whole.left(pieceSize), 0);
    // The next pieces go in before each of the sender's looks, so every look finds both files
    // changed until their last pieces are in.
    std::atomic<int> written{1};
    SenderPassHook hook([&] {
        if (written < pieces) {
            const QByteArray piece = whole.mid(written * pieceSize, pieceSize);
            WritePiece(grown, written * pieceSize, piece, written);
            WritePiece(filled, written * pieceSize, piece, written);
            ++written;
        }
    });
    StartEngine();

    ASSERT_TRUE(WaitForFinished(2));
    EXPECT_EQ(written.load(), pieces);
    ASSERT_TRUE(NothingLeftToSend(gate));
    // Each settles on its own, so they may share a package or not; each is on the server once.
    QStringList names = ServerFiles(gate).replaceInStrings(QRegExp(":p\\d+$"), "");
    names.sort();
    EXPECT_EQ(names, (QStringList{"filled.bin", "grown.bin"}));
    EXPECT_TRUE(ServerBytes(grown) == whole);
    EXPECT_TRUE(ServerBytes(filled) == whole);
    const QString size = QString::number(whole.size());
    EXPECT_EQ(GateRows(gate),
              (QStringList{"filled.bin:1:" + size + ":2", "grown.bin:1:" + size + ":2"}));
}

TEST_F(GateEndToEnd, FiveHundredFilesDroppedAtOnceGoOutInPackageSizedBatches) {
    // 1000 bytes each and a package size of 99500: the hundredth file passes the limit and
    // closes its batch.
    const QString gate = AddGate("g", 99500);
    const QString staging = dir_.path() + "/staging";
    QStringList expected;
    for (int i = 0; i < 500; ++i) {
        const QString name = QString("f%1").arg(i, 3, 10, QChar('0'));
        MakeFile(staging + "/" + name, SeededBytes(1000, i));
        expected.append("drop/" + name + ":p" + QString::number(i / 100 + 1));
    }
    StartEngine();
    // One rename: the folder and its 500 files appear in the gate together.
    ASSERT_TRUE(QDir().rename(staging, gate + "/drop"));

    // The controller asks for the next package at each upload that stops or finishes; here
    // the test keeps asking, so the batches do not wait for 500 uploads.
    ASSERT_TRUE(WaitFor([&] {
        emit store_->req_autoSendNextPackage();
        return ServerFiles(gate).size() >= 500;
    }));
    ASSERT_TRUE(NothingLeftToSend(gate));
    EXPECT_EQ(ServerFiles(gate), expected);
    ASSERT_TRUE(WaitFor([&] { return GateLog(gate).count("[FileAutoSend] [new task]") == 5; }));
    const QStringList rows = GateRows(gate);
    ASSERT_EQ(rows.size(), 500);
    EXPECT_EQ(rows.filter(QRegExp("^drop/f\\d{3}:1:1000:[0-2]$")).size(), 500);
}

TEST_F(GateEndToEnd, AFileRenamedWhileItWaitsGoesUpOnceUnderItsNewName) {
    const QString gate = AddGate("g", kDefaultPkgSize);
    const QByteArray bytes = SeededBytes(20000, 3);
    MakeFile(gate + "/draft.txt", bytes);
    // Renamed at the sender's first look, while it waits in the queue as draft.txt.
    std::atomic<bool> renamed{false};
    SenderPassHook hook([&] {
        if (!renamed.exchange(true)) {
            QFile::rename(gate + "/draft.txt", gate + "/final.txt");
        }
    });
    StartEngine();

    ASSERT_TRUE(WaitForFinished(1));
    ASSERT_TRUE(NothingLeftToSend(gate));
    EXPECT_TRUE(renamed.load());
    EXPECT_EQ(Finished(), QStringList{gate + "/final.txt"});
    EXPECT_EQ(ServerFiles(gate), QStringList{"final.txt:p1"});
    EXPECT_TRUE(ServerBytes(gate + "/final.txt") == bytes);
    EXPECT_EQ(GateRows(gate), QStringList{"final.txt:1:20000:2"});
}

TEST_F(GateEndToEnd, TheCompanionReceivesTheIconRequestsInOrder) {
    const QString server = "nrx-gate-icons-" + QString::number(QCoreApplication::applicationPid());
    const QString record = dir_.path() + "/requests.txt";
    FileAutoOverlayIcon::SetTransport(std::make_unique<LocalSocketIconTransport>(server));
    FileAutoOverlayIcon::SetCompanionProgram(NRX_ICON_COMPANION, {server, record});
    // Started ahead, as the engine's short test pauses leave a starting companion no time.
    FileAutoOverlayIcon::StartOverlayIconProcess();
    ASSERT_TRUE(WaitFor([&] {
        QLocalSocket probe;
        probe.connectToServer(server);
        return probe.waitForConnected(100);
    }));
    // A package size of one byte: one file a package, the next after the previous upload.
    const QString gate = AddGate("g", 1);
    MakeFile(gate + "/a.txt", "first");
    MakeFile(gate + "/b.txt", "second");
    StartEngine();

    ASSERT_TRUE(WaitForFinished(2));
    ASSERT_TRUE(WaitFor([&] { return ReadIconRequests(record).size() >= 5; }));
    messenger_.reset();  // asks the companion to quit
    const QList<IconRequest> got = ReadIconRequests(record);
    const QList<QPair<int, QString>> expected{{FileAutoOverlayIcon::kRegister, gate},
                                              {FileAutoOverlayIcon::kSending, gate + "/a.txt"},
                                              {FileAutoOverlayIcon::kSuccess, gate + "/a.txt"},
                                              {FileAutoOverlayIcon::kSending, gate + "/b.txt"},
                                              {FileAutoOverlayIcon::kSuccess, gate + "/b.txt"},
                                              {FileAutoOverlayIcon::kQuit, "  "}};
    ASSERT_EQ(got.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got.at(i).type, expected.at(i).first) << i;
        EXPECT_EQ(got.at(i).path, expected.at(i).second) << i;
    }
    FileAutoOverlayIcon::SetTransport(nullptr);
    FileAutoOverlayIcon::SetCompanionProgram(QString(), {});
}

TEST_F(GateEndToEnd, WithTheNullTransportTheEngineRunsOnWithoutACompanion) {
    const QString record = dir_.path() + "/requests.txt";
    FileAutoOverlayIcon::SetCompanionProgram(NRX_ICON_COMPANION, {"nrx-gate-no-icons", record});
    const QString gate = AddGate("g", 1);
    for (const char* name : {"a", "b", "c"}) {
        MakeFile(gate + "/" + name, name);
    }
    StartEngine();

    ASSERT_TRUE(WaitForFinished(3));
    ASSERT_TRUE(NothingLeftToSend(gate));
    EXPECT_EQ(ServerFiles(gate), (QStringList{"a:p1", "b:p2", "c:p3"}));
    EXPECT_FALSE(messenger_->DirectoryIsSuccess({QFileInfo(gate + "/a")}))
        << "nothing accepted an icon";
    messenger_.reset();
    EXPECT_FALSE(QFile::exists(record)) << "no companion was started";
    FileAutoOverlayIcon::SetCompanionProgram(QString(), {});
}

}  // namespace
