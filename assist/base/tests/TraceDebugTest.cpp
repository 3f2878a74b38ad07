#include "base/StoredFile.h"
#include "base/TraceDebug.h"

#include "ManualClock.h"
#include "PathOccupant.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

class TraceDebugTest : public ::testing::Test {
protected:
    void SetUp() override {
        CloseTraceLog();
        QDir(folder()).removeRecursively();
    }
    void TearDown() override { CloseTraceLog(); }

    static QString folder() {
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/msg";
    }
    static QString fileFor(qint64 epochMs) {
        return folder() + "/msg-" + QDateTime::fromMSecsSinceEpoch(epochMs).toString("yyyyMMdd") +
               ".txt";
    }
    static QByteArray read(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

TEST_F(TraceDebugTest, LinesCarryTheLocalTimeAndTheTextAsGiven) {
    nrx::test::ManualClock clock;
    nrx::test::ScopedClock installed(clock);
    const QDateTime at = QDateTime(QDate(2026, 3, 7), QTime(9, 5, 2));
    clock.setEpochMs(at.toMSecsSinceEpoch());

    TraceDebug("plain");
    TraceDebug("");
    TraceDebug(QString::fromUtf8("first\nsecond ü"));
    TraceDebug("with %s and %d");

    EXPECT_EQ(read(fileFor(at.toMSecsSinceEpoch())),
              QByteArray("[2026-03-07 09:05:02] [Trace] plain\n"
                         "[2026-03-07 09:05:02] [Trace] \n"
                         "[2026-03-07 09:05:02] [Trace] first\nsecond \xC3\xBC\n"
                         "[2026-03-07 09:05:02] [Trace] with %s and %d\n"));
}

TEST_F(TraceDebugTest, TheFileKeepsTheDateOfItsFirstLinePastMidnight) {
    nrx::test::ManualClock clock;
    nrx::test::ScopedClock installed(clock);
    const qint64 beforeMidnight =
        QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59)).toMSecsSinceEpoch();
    clock.setEpochMs(beforeMidnight);
    TraceDebug("old year");
    clock.advanceMs(2000);
    TraceDebug("new year");
    EXPECT_EQ(read(fileFor(beforeMidnight)),
              QByteArray("[2026-12-31 23:59:59] [Trace] old year\n"
                         "[2027-01-01 00:00:01] [Trace] new year\n"));
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files).size(), 1);

    CloseTraceLog();
    TraceDebug("after a restart");
    EXPECT_TRUE(QFile::exists(fileFor(clock.epochMs())));
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files).size(), 2);
}

// A FIFO in the file's place, read or not, loses the lines at once and is reported in the way
// each time; the file is used again once it is a file.
TEST_F(TraceDebugTest, AFifoInTheFilesPlaceLosesTheLinesWithoutWaiting) {
    nrx::test::ManualClock clock;
    nrx::test::ScopedClock installed(clock);
    const std::string fifo = fileFor(clock.epochMs()).toStdString();
    ASSERT_TRUE(QDir().mkpath(folder()));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    QStringList reported;
    SetInTheWayReport(this, [&](const QString& path) { reported.append(path); });
    {
        nrx::test::FifoRescue rescue({fifo}, std::chrono::seconds(10));
        TraceDebug("nobody reads");
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        TraceDebug("a reader waits");
        char byte;
        EXPECT_LE(::read(reader, &byte, 1), 0);
        close(reader);
        EXPECT_FALSE(rescue.rescued());
    }
    ClearInTheWayReport(this);
    EXPECT_EQ(reported, QStringList({QString::fromStdString(fifo), QString::fromStdString(fifo)}));
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    TraceDebug("a file again");
    EXPECT_TRUE(read(fileFor(clock.epochMs())).endsWith("[Trace] a file again\n"));
}

TEST_F(TraceDebugTest, ConcurrentWritersNeverInterleaveALine) {
    constexpr int kWriters = 8;
    constexpr int kLines = 300;
    const QString payload(700, QChar('p'));
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w, &payload] {
            for (int i = 0; i < kLines; ++i) {
                TraceDebug(QString("writer %1 line %2 %3").arg(w).arg(i).arg(payload));
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }

    const QStringList files = QDir(folder()).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    const QList<QByteArray> lines = read(folder() + "/" + files[0]).split('\n');
    ASSERT_EQ(lines.size(), kWriters * kLines + 1);
    EXPECT_TRUE(lines.last().isEmpty());
    const QRegularExpression whole(
        "^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] \\[Trace\\] writer (\\d) line (\\d+) "
        "p{700}$");
    std::vector<int> next(kWriters, 0);
    for (int i = 0; i < kWriters * kLines; ++i) {
        const QRegularExpressionMatch match = whole.match(QString::fromLatin1(lines[i]));
        ASSERT_TRUE(match.hasMatch()) << lines[i].left(120).toStdString();
        const int writer = match.captured(1).toInt();
        EXPECT_EQ(match.captured(2).toInt(), next[writer]++) << "each writer's lines in order";
    }
}

// However much is written, the log holds the current file and one ".old" file, each within
// the bound and each made of whole lines; an oversized text is cut.
TEST_F(TraceDebugTest, TheLogStaysWithinItsBoundInWholeLines) {
    const QString payload(static_cast<int>(kMaxTraceLineBytes) - 16, QChar('p'));
    const int lines = static_cast<int>(kMaxTraceFileBytes / kMaxTraceLineBytes) * 3;
    for (int i = 0; i < lines; ++i) TraceDebug(QString("%1 ").arg(i, 6, 10, QChar('0')) + payload);
    TraceDebug(QString(static_cast<int>(kMaxTraceFileBytes), QChar('h')));
    CloseTraceLog();

    const QStringList files = QDir(folder()).entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(files.size(), 2);
    EXPECT_TRUE(files[1].endsWith(".txt.old")) << files[1].toStdString();
    const QByteArray current = read(folder() + "/" + files[0]);
    const QByteArray old = read(folder() + "/" + files[1]);
    for (const QByteArray& text : {current, old}) {
        EXPECT_LE(static_cast<quint64>(text.size()), kMaxTraceFileBytes);
        EXPECT_TRUE(text.endsWith('\n'));
        for (const QByteArray& line : text.left(text.size() - 1).split('\n')) {
            EXPECT_TRUE(line.startsWith('[')) << line.left(60).toStdString();
        }
    }
    // The newest lines survive: the last numbered one and the cut text after it.
    EXPECT_TRUE((old + current)
                    .contains(QString("%1 ").arg(lines - 1, 6, 10, QChar('0')).toUtf8() + "ppp"));
    const QByteArray last = current.mid(current.lastIndexOf("[Trace] ") + 8);
    EXPECT_EQ(last, QByteArray(static_cast<int>(kMaxTraceLineBytes), 'h') + "...\n");
}

}  // namespace
