// The program's small files read and written without waiting on what stands at their path,
// INI text kept whole over a private copy, and checks of a folder that may never answer.
#include "base/BoundedProbe.h"
#include "base/IniText.h"
#include "base/StoredFile.h"

#include "PathOccupant.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

namespace {

using nrx::test::FifoRescue;
using nrx::test::Occupant;

constexpr std::chrono::seconds kNoWait{10};

class StoredFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(folder()).removeRecursively();
        QDir().mkpath(folder());
    }
    static QString folder() {
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/stored";
    }
    static QString path() { return folder() + "/settings.ini"; }
    static void Put(const QString& at, const QByteArray& bytes) {
        QFile file(at);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    static mode_t ModeOf(const QString& at) {
        struct stat info;
        return stat(QFile::encodeName(at).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
    }
};

// Nothing waits on a FIFO (no writer, no reader) or takes a folder or a link to nowhere for
// the file, reading, updating or appending; a write takes the FIFO's or link's place, and
// fails where a folder stands.
TEST_F(StoredFileTest, WhatStandsInAFilesPlaceIsReportedNeverWaitedOn) {
    for (const auto& occupant : nrx::test::AllOccupants()) {
        SCOPED_TRACE(occupant.name);
        SetUp();
        ASSERT_TRUE(PlaceOccupant(path().toStdString(), occupant.what));
        FifoRescue rescue({path().toStdString()}, kNoWait);
        QByteArray bytes = "left";
        EXPECT_EQ(ReadStoredFile(path(), &bytes), StoredRead::NotAFile);
        EXPECT_TRUE(bytes.isEmpty());
        EXPECT_TRUE(StandsOtherThanAFile(path()));
        EXPECT_TRUE(SomethingStandsAt(path()));
        int reads = 0;
        EXPECT_EQ(ReadIniFile(path(), [&](QSettings& file) { reads += file.allKeys().size(); }),
                  IniFound::NotAFile);
        EXPECT_EQ(reads, 0);
        EXPECT_EQ(OpenStoredFileForAppend(path()), nullptr);

        int setAside = 0;
        QString error;
        const bool written = UpdateIniFile(
            path(), [](QSettings& file, bool fresh) { file.setValue("Key", fresh ? 1 : 2); },
            [&](IniFound found) {
                EXPECT_EQ(found, IniFound::NotAFile);
                ++setAside;
            },
            &error);
        EXPECT_EQ(setAside, 1);
        EXPECT_EQ(written, occupant.what != Occupant::Folder) << error.toStdString();
        EXPECT_EQ(error.isEmpty(), written);
        if (written) {
            EXPECT_EQ(ReadStoredFile(path(), &bytes), StoredRead::Read);
            EXPECT_EQ(bytes, "[General]\nKey=1\n");
        }
        EXPECT_FALSE(rescue.rescued());
    }
}

TEST_F(StoredFileTest, ARegularFileOrALinkToOneIsReadAndReplacedWhole) {
    QByteArray bytes;
    EXPECT_EQ(ReadStoredFile(path(), &bytes), StoredRead::Missing);
    EXPECT_FALSE(SomethingStandsAt(path()));
    EXPECT_FALSE(StandsOtherThanAFile(path()));

    // A new file is the user's alone; a replaced one keeps its bits unless told otherwise.
    ASSERT_TRUE(WriteStoredFile(path(), "one"));
    EXPECT_EQ(ModeOf(path()), 0600u);
    ASSERT_EQ(chmod(QFile::encodeName(path()).constData(), 0640), 0);
    ASSERT_TRUE(WriteStoredFile(path(), "two"));
    EXPECT_EQ(ModeOf(path()), 0640u);
    ASSERT_TRUE(WriteStoredFile(path(), "key", nullptr, 0600));
    EXPECT_EQ(ModeOf(path()), 0600u);
    EXPECT_EQ(ReadStoredFile(path(), &bytes), StoredRead::Read);
    EXPECT_EQ(bytes, "key");

    // The user's link to a file elsewhere stays a link; its target takes the bytes.
    const QString target = folder() + "/elsewhere.ini";
    Put(target, "[General]\nKept=1\n");
    ASSERT_TRUE(QFile::remove(path()));
    ASSERT_TRUE(QFile::link(target, path()));
    EXPECT_FALSE(StandsOtherThanAFile(path()));
    ASSERT_TRUE(UpdateIniFile(
        path(), [](QSettings& file, bool fresh) { file.setValue("Added", fresh); },
        [](IniFound) { ADD_FAILURE() << "a sound file set aside"; }, nullptr));
    EXPECT_TRUE(QFileInfo(path()).isSymLink());
    EXPECT_EQ(ReadStoredFile(target, &bytes), StoredRead::Read);
    EXPECT_EQ(bytes, "[General]\nAdded=false\nKept=1\n");
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 2)
        << "no copy left beside it";
}

// The program's own files (logs, stores) are used only as regular files at their path: what
// else stands there, a link to a regular file or another name of one too, is in the way, found
// without waiting, reported for a log and handed to the store's set-aside for a store and its
// companions.
TEST_F(StoredFileTest, WhatStandsInTheWayOfALogOrAStoreIsReportedAndNeverUsed) {
    QStringList reported;
    SetInTheWayReport(this, [&](const QString& at) { reported.append(at); });
    const QString log = folder() + "/today.log";
    const QString store = folder() + "/records.db";
    const QString target = folder() + "/elsewhere";
    Put(target, "kept");
    std::vector<std::pair<std::string, std::function<bool(const QString&)>>> occupants;
    for (const auto& occupant : nrx::test::AllOccupants()) {
        occupants.emplace_back(occupant.name, [what = occupant.what](const QString& at) {
            return PlaceOccupant(at.toStdString(), what);
        });
    }
    occupants.emplace_back("link to a regular file",
                           [&](const QString& at) { return QFile::link(target, at); });
    occupants.emplace_back("another name of a regular file", [&](const QString& at) {
        return ::link(QFile::encodeName(target), QFile::encodeName(at)) == 0;
    });
    for (const auto& [name, place] : occupants) {
        SCOPED_TRACE(name);
        for (const QString& at : {log, store, store + "-journal", store + "-wal", store + "-shm"}) {
            ASSERT_TRUE(place(at));
        }
        FifoRescue rescue({log.toStdString()}, kNoWait);
        reported.clear();
        EXPECT_TRUE(StandsInTheWay(log));
        EXPECT_FALSE(AppendToStoredFile(log, "line\n"));
        EXPECT_EQ(OpenStoredFileForAppend(log), nullptr);
        EXPECT_EQ(reported, QStringList{log});
        const QStringList all{store, store + "-journal", store + "-wal", store + "-shm"};
        EXPECT_EQ(StorePathsInTheWay(store), all);
        QStringList setAside;
        EXPECT_FALSE(MakeWayForStore(store, [&](const QString& at) { setAside.append(at); }));
        EXPECT_EQ(setAside, all);
        EXPECT_TRUE(MakeWayForStore(store, [&](const QString& at) {
            QFile::remove(at);
            QDir(at).removeRecursively();
        }));
        EXPECT_FALSE(rescue.rescued());
        QByteArray kept;
        EXPECT_EQ(ReadStoredFile(target, &kept), StoredRead::Read);
        EXPECT_EQ(kept, "kept");
        QFile::remove(log);
        QDir(log).removeRecursively();
    }
    // Only who set the report clears it.
    ASSERT_TRUE(PlaceOccupant(log.toStdString(), Occupant::Folder));
    ClearInTheWayReport(nullptr);
    reported.clear();
    EXPECT_FALSE(AppendToStoredFile(log, "line\n"));
    EXPECT_EQ(reported, QStringList{log});
    ClearInTheWayReport(this);
    reported.clear();
    EXPECT_FALSE(AppendToStoredFile(log, "line\n"));
    EXPECT_TRUE(reported.isEmpty());

    // A regular file takes whole lines and is no store in the way.
    QDir(log).removeRecursively();
    EXPECT_TRUE(AppendToStoredFile(log, "one\n"));
    EXPECT_TRUE(AppendToStoredFile(log, "two\n"));
    QByteArray bytes;
    EXPECT_EQ(ReadStoredFile(log, &bytes), StoredRead::Read);
    EXPECT_EQ(bytes, "one\ntwo\n");
    EXPECT_EQ(ModeOf(log), 0600u);
    EXPECT_FALSE(StandsInTheWay(log));
    EXPECT_FALSE(StandsInTheWay(folder() + "/missing"));
    EXPECT_TRUE(StorePathsInTheWay(log).isEmpty());

    // A user's file linked in at a store or a companion is in the store's way too.
    for (const QString& at : {store, store + "-wal", store + "-shm"}) {
        SCOPED_TRACE(at.toStdString());
        ASSERT_TRUE(
            ::link(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) == 0);
        EXPECT_EQ(StorePathsInTheWay(store), QStringList{at});
        QFile::remove(at);
    }
}

// QSettings reads the text as the file's and writes it back whole: other keys, groups and an
// INI text that is no INI text, which is found damaged.
TEST_F(StoredFileTest, IniTextKeepsWhatItDoesNotChange) {
    Put(path(), "[General]\nA=1\n\n[Plan]\nUploadPlanMode=2\n");
    int keys = 0;
    EXPECT_EQ(ReadIniFile(path(), [&](QSettings& file) { keys = file.allKeys().size(); }),
              IniFound::Sound);
    EXPECT_EQ(keys, 2);
    ASSERT_TRUE(UpdateIniFile(
        path(), [](QSettings& file, bool fresh) { file.setValue("B", fresh ? "fresh" : "b"); },
        [](IniFound) {}, nullptr));
    QByteArray bytes;
    ReadStoredFile(path(), &bytes);
    EXPECT_EQ(bytes, "[General]\nA=1\nB=b\n\n[Plan]\nUploadPlanMode=2\n");

    Put(path(), "[General]\nA=1\nno value\n");
    EXPECT_EQ(ReadIniFile(path(), [&](QSettings& file) { keys = file.allKeys().size(); }),
              IniFound::Damaged);
    EXPECT_EQ(keys, 0);
}

// A FIFO for a writer that never comes stands for a folder on a disk that stops answering.
TEST(BoundedProbe, AProbeThatDoesNotAnswerIsReportedAndNeverStartedTwice) {
    const std::string fifo =
        (QStandardPaths::writableLocation(QStandardPaths::TempLocation) + "/stalled").toStdString();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto stalled = [fifo] {
        const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) close(fd);
        return true;
    };
    const auto limit = std::chrono::milliseconds(200);
    EXPECT_EQ(RunBoundedProbe("disk", stalled, limit), ProbeAnswer::NoAnswer);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(RunBoundedProbe("disk", stalled, kNoWait), ProbeAnswer::NoAnswer);
    EXPECT_LT(std::chrono::steady_clock::now() - before, kNoWait) << "asked again";
    EXPECT_EQ(RunBoundedProbe(
                  "other", [] { return false; }, kNoWait),
              ProbeAnswer::No);

    // Answered at last, the next check of it runs.
    const int both = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(both, 0);
    bool again = false;
    for (int i = 0; i < 100 && !again; ++i) {
        again = RunBoundedProbe(
                    "disk", [] { return true; }, kNoWait) == ProbeAnswer::Yes;
        if (!again) usleep(50000);
    }
    EXPECT_TRUE(again);
    close(both);
    unlink(fifo.c_str());
}

}  // namespace
