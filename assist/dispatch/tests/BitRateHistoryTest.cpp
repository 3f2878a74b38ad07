// Bit-rate history: samples in memory while a task runs, its file once it finished, and
// files read or deleted only for known tasks inside their folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include "PathOccupant.h"
#include "base/StoredFile.h"
#include "dispatch/BitRateHistory.h"

namespace {

// Runs one BitRateHistory against real files in the application data folder. Nothing clears that
// folder between tests, so each test writes under task ids of its own.
class BitRateHistoryTest : public ::testing::Test {
protected:
    QString Folder() const {
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
               "/bitrate/127.0.0.1";
    }
    // A failed ASSERT leaves only this helper, not the test that called it.
    void WriteFile(const QString& taskId, const QByteArray& content) {
        QDir().mkpath(Folder());
        QFile file(Folder() + "/" + taskId);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    int Read(const QString& taskId, int start) {
        // Both outputs are reset first, so that a check cannot pass on what an earlier read left
        // behind.
        cycle = -1;
        samples.clear();
        return history.ReadBitRate("127.0.0.1", taskId, start, cycle, samples, known);
    }

    BitRateHistory history;
    // Stands in for the caller's knowledge of its tasks: "1700a" is known, "999unknown" is not.
    BitRateHistory::KnownTask known = [](const QString& id) { return id.startsWith("170"); };
    int cycle = -1;
    QVector<qint32> samples;
};

TEST_F(BitRateHistoryTest, SamplesFromMemoryThenFromTheFileOfTheFinishedTask) {
    history.AddSample("1700a", 1200);
    history.AddSample("1700a", 800);
    EXPECT_EQ(Read("1700a", 0), 0);
    EXPECT_EQ(samples, QVector<qint32>({1200, 800}));
    EXPECT_EQ(cycle, 2000);
    // The start is the index of the first sample wanted. With two samples, 2 is just past the end
    // and gives an empty success, while -3 counts as 0 and gives both.
    EXPECT_EQ(Read("1700a", 2), 0);
    EXPECT_TRUE(samples.isEmpty());
    EXPECT_EQ(Read("1700a", -3), 0);
    EXPECT_EQ(samples.size(), 2);

    history.SaveBitRate("127.0.0.1", "1700a");
    QFile file(Folder() + "/1700a");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The stored bytes are compared exactly, so a change in key order or spacing fails here.
    EXPECT_EQ(file.readAll(), QByteArray(R"({"bitrate":[1200,800],"cycle":2000})"));
    // The start index works the same on stored samples: from 1200 and 800, index 1 leaves 800.
    EXPECT_EQ(Read("1700a", 1), 0);
    EXPECT_EQ(samples, QVector<qint32>({800}));
    EXPECT_EQ(cycle, 2000);

    history.RemoveBitRate("127.0.0.1", "1700a", known);
    EXPECT_FALSE(QFile::exists(Folder() + "/1700a"));
    // With the file removed and no samples left in memory, the read answers 3.
    EXPECT_EQ(Read("1700a", 0), 3);
    history.SaveBitRate("127.0.0.1", "1700never");  // no samples: no file
    EXPECT_FALSE(QFile::exists(Folder() + "/1700never"));
}

TEST_F(BitRateHistoryTest, FilesAreReadAsTheyAre) {
    // Valid JSON that is not an object reads as a success without samples; text that is no JSON at
    // all gives 3.
    WriteFile("1700array", "[1,2]");
    EXPECT_EQ(Read("1700array", 0), 0);
    EXPECT_TRUE(samples.isEmpty());
    WriteFile("1700junk", "not json");
    EXPECT_EQ(Read("1700junk", 0), 3);
    WriteFile("1700twice", R"({"bitrate":[1],"bitrate":[2],"cycle":500})");
    EXPECT_EQ(Read("1700twice", 0), 3) << "a repeated name makes no valid JSON";
    // Numbers beyond 32 bits keep their low 32 bits: 4294967297 is 2^32 + 1 and reads as 1, while
    // -1 fits and stays.
    WriteFile("1700wide", R"({"bitrate":[4294967297,-1],"cycle":500})");
    EXPECT_EQ(Read("1700wide", 0), 0);
    EXPECT_EQ(samples, QVector<qint32>({1, -1}));
    EXPECT_EQ(cycle, 500);
}

TEST_F(BitRateHistoryTest, OnlyKnownTasksAndSafeNamesReachFiles) {
    // The file exists and is well formed, so only the unknown id can be the reason for the 3 and
    // for the removal leaving it in place. Writing it also creates the folder that the "victim"
    // file needs below.
    WriteFile("999unknown", R"({"bitrate":[5],"cycle":2000})");
    EXPECT_EQ(Read("999unknown", 0), 3);
    history.RemoveBitRate("127.0.0.1", "999unknown", known);
    EXPECT_TRUE(QFile::exists(Folder() + "/999unknown"));

    const QString outside =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/bitrate/victim";
    QFile victim(outside);
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
    victim.close();
    // The id begins with "170" and so passes as known; only the check of the name can stop it.
    // Joined to the folder, the two ".." steps would lead to "bitrate/victim", the file created
    // above.
    const QString escaping = "1700/../../victim";
    history.AddSample(escaping, 7);
    history.SaveBitRate("127.0.0.1", escaping);
    EXPECT_EQ(Read(escaping, 0), 0) << "kept in memory when no file may be written";
    EXPECT_EQ(samples, QVector<qint32>({7}));
    history.RemoveBitRate("127.0.0.1", "1700/../../victim", known);
    history.RemoveBitRate("..", "victim", [](const QString&) { return true; });
    EXPECT_TRUE(QFile::exists(outside));
    EXPECT_TRUE(BitRateHistory::FilePath("../x", "1700a").isEmpty());
}

// What stands in a task's file's place (a FIFO nobody writes or reads, a folder, a link) is
// neither read nor written through, nothing waits on it, and it is reported in the way; the
// samples of a task that could not be saved stay readable from memory.
TEST_F(BitRateHistoryTest, SomethingElseInAFilesPlaceIsReportedNeverWaitedOn) {
    QStringList reported;
    // The callback holds a reference to the local list, so it has to be cleared before the test
    // returns.
    SetInTheWayReport(this, [&](const QString& path) { reported.append(path); });
    QDir().mkpath(Folder());
    for (const auto& occupant : nrx::test::AllOccupants()) {
        SCOPED_TRACE(occupant.name);
        // The "1700" prefix makes the id a known one, so that the read gets as far as the occupied
        // path.
        const QString taskId = "1700" + QString::number(int(occupant.what));
        const QString path = Folder() + "/" + taskId;
        // An earlier run may have left any kind of occupant: the first call removes a file or
        // link, the second a folder with its content.
        QFile::remove(path);
        QDir(path).removeRecursively();
        ASSERT_TRUE(nrx::test::PlaceOccupant(path.toStdString(), occupant.what));
        nrx::test::FifoRescue rescue({path.toStdString()}, std::chrono::seconds(10));
        reported.clear();
        EXPECT_EQ(Read(taskId, 0), 3);
        history.AddSample(taskId, 9);
        history.SaveBitRate("127.0.0.1", taskId);
        EXPECT_TRUE(nrx::test::IsOccupant(path.toStdString(), occupant.what));
        // One report comes from the read and one from the save, both made since the list was
        // cleared.
        EXPECT_EQ(reported, QStringList({path, path}));
        // The same read gave 3 before the sample was added; the failed save must not have dropped
        // it from memory.
        EXPECT_EQ(Read(taskId, 0), 0);
        EXPECT_EQ(samples, QVector<qint32>({9}));
        EXPECT_FALSE(rescue.rescued());
    }
    ClearInTheWayReport(this);
}

}  // namespace
