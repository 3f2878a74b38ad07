/*
 * Drives the gate log through real files: lines are appended below a temporary gate folder and the
 * day files under .tg/tglog are read back and compared. Where AppendGateLogLine is called directly
 * the times are fixed, so file names and stamps are compared exactly. LogInfo and LogError take no
 * time, so their output is matched by pattern only.
 */
#include "GateTestFiles.h"

#include "PathOccupant.h"
#include "base/StoredFile.h"
#include "gates/GateLog.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace gatetest;

namespace {

TEST(GateLog, LinesGoToTheFileOfTheirDayInTheGateLogFolder) {
    QTemporaryDir dir;
    const QString gate = dir.path() + "/g";
    MakeDir(gate);
    // The two times lie 6 ms apart on either side of midnight, so only the date can be what puts
    // the lines into different files.
    const QDateTime day1(QDate(2026, 3, 1), QTime(23, 59, 59, 999));
    const QDateTime day2(QDate(2026, 3, 2), QTime(0, 0, 0, 5));

    AppendGateLogLine(gate, "[INFO] ", "first", day1, day1);
    // The slash at the end of the gate path must lead to the same folder. The line break in the
    // message is kept as it is, so one entry can span two lines of the file.
    AppendGateLogLine(gate + "/", "[ERROR] ", "two\nlines", day2, day2);

    const QString folder = gate + "/.tg/tglog/";
    EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name),
              (QStringList{"2026-03-01.log", "2026-03-02.log"}));
    EXPECT_EQ(ReadAll(folder + "2026-03-01.log"),
              "[INFO] [2026-03-01 23:59:59.999] [NorixPortal] first\n");
    EXPECT_EQ(ReadAll(folder + "2026-03-02.log"),
              "[ERROR] [2026-03-02 00:00:00.005] [NorixPortal] two\nlines\n");
}

TEST(GateLog, InfoAndErrorAppendToTodaysFile) {
    QTemporaryDir dir;
    // The gate folder is not made here; logging has to make the whole path down to tglog.
    const QString gate = dir.path() + "/g";
    LogInfo(gate, "sent é");
    LogError(gate, "failed");

    const QStringList files = QDir(gate + "/.tg/tglog").entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    const QString text = QString::fromUtf8(ReadAll(gate + "/.tg/tglog/" + files.first()));
    const QRegularExpression lines(
        "^\\[INFO\\] \\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[NorixPortal\\] "
        "sent é\n"
        "\\[ERROR\\] \\[[^]]+\\] \\[NorixPortal\\] failed\n$");
    EXPECT_TRUE(lines.match(text).hasMatch()) << text.toStdString();
}

// Something other than a file in the log's place loses the line at once, without waiting for a
// reader, and is reported in the way; the next day's file is written as usual.
TEST(GateLog, AFifoInTheLogsPlaceLosesTheLineAndIsReported) {
    QTemporaryDir dir;
    const QString gate = dir.path() + "/g";
    const QString folder = gate + "/.tg/tglog/";
    MakeDir(folder);
    const std::string fifo = (folder + "2026-03-01.log").toStdString();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    QStringList reported;
    // The address of the list is the key of the registration, and ClearInTheWayReport needs the
    // same one. The callback holds the list by reference, so it must be cleared before the list
    // goes out of scope.
    SetInTheWayReport(&reported, [&](const QString& path) { reported.append(path); });
    const QDateTime day1(QDate(2026, 3, 1), QTime(12, 0));
    const QDateTime day2(QDate(2026, 3, 2), QTime(12, 0));
    {
        // An ordinary open of a FIFO for writing blocks until a reader comes. The guard bounds
        // that wait, and rescued() staying false shows that the append returned without help.
        nrx::test::FifoRescue rescue({fifo}, std::chrono::seconds(10));
        AppendGateLogLine(gate, "[INFO] ", "lost", day1, day1);
        EXPECT_FALSE(rescue.rescued());
    }
    AppendGateLogLine(gate, "[INFO] ", "kept", day2, day2);
    ClearInTheWayReport(&reported);
    EXPECT_EQ(reported, QStringList{QString::fromStdString(fifo)});
    EXPECT_EQ(ReadAll(folder + "2026-03-02.log"),
              "[INFO] [2026-03-02 12:00:00.000] [NorixPortal] kept\n");
}

}  // namespace
