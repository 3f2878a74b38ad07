// preferences.ini as it stands on the disk: whatever stands in its place at start or while the
// program runs (a FIFO, a folder, a link to nowhere) never holds the core, is set aside and
// told; a change that cannot be written is answered 5 and told; a file started anew keeps
// every value saved before.
#include "CoreFixture.h"
#include "base/Clock.h"
#include "base/TraceDebug.h"
#include "core/CoreResult.h"
#include "core/SettingsTable.h"

#include "PathOccupant.h"
#include "SmallFileSystem.h"

#include <QSignalSpy>

#include <chrono>
#include <memory>

namespace {

using nrx::test::FifoRescue;

constexpr std::chrono::seconds kNoWait{10};

class StoredSettingsTest : public CoreFixture {
protected:
    static std::string path() { return preferencesFilePath().toStdString(); }
    // Both ends of a FIFO and of a link to one.
    static std::vector<std::string> fifos() { return {path(), path() + ".fifo"}; }
};

TEST_F(StoredSettingsTest, WhatStandsInThePlaceOfTheFileAtStartIsSetAsideAndTheDefaultsHold) {
    const SettingOptions defaults = defaultSettings();
    for (const auto& occupant : nrx::test::AllOccupants()) {
        SCOPED_TRACE(occupant.name);
        QDir(appData()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(appData()));
        ASSERT_TRUE(PlaceOccupant(path(), occupant.what));
        FifoRescue rescue(fifos(), kNoWait);
        auto core = std::make_unique<NorixCore>("KEY", 1);
        EXPECT_FALSE(rescue.rescued()) << "the start waited";
        EXPECT_EQ(core->GetMtuSize(), defaults.MtuSize);
        EXPECT_EQ(core->GetLanguage(), defaults.Language);
        const QList<SetAsideFile> told = core->TakeSetAsideFiles();
        ASSERT_EQ(told.size(), 1);
        EXPECT_EQ(told[0].why, SetAsideFile::Why::NotAFile);
        EXPECT_EQ(told[0].path, preferencesFilePath());
        EXPECT_TRUE(told[0].movedTo.startsWith(preferencesFilePath() + ".damaged-"));
        EXPECT_TRUE(IsOccupant(told[0].movedTo.toStdString(), occupant.what));

        // What is answered 0 is there after a restart.
        EXPECT_EQ(core->SetMtuSize(1400), 0);
        EXPECT_EQ(preferencesBytes(), "[General]\nMtuSize=1400\n");
        core.reset();
        EXPECT_EQ(NorixCore("KEY", 1).GetMtuSize(), 1400);
    }
}

// The trace log's open finds a FIFO in its place (nobody reads it): the line is lost at once,
// and the core, on its own thread, moves the FIFO aside and tells the user; the next line
// starts the file anew.
TEST_F(StoredSettingsTest, WhatStandsInTheTraceLogsPlaceIsSetAsideOnTheCoresThreadAndTold) {
    const QString log =
        appData() + "/msg/msg-" + nrx::currentClock().localNow().toString("yyyyMMdd") + ".txt";
    ASSERT_TRUE(QDir().mkpath(appData() + "/msg"));
    ASSERT_TRUE(PlaceOccupant(log.toStdString(), nrx::test::Occupant::Fifo));
    FifoRescue rescue({log.toStdString()}, kNoWait);
    NorixCore core("KEY", 1);  // writes the versions to the trace log
    QSignalSpy told(&core, &NorixCore::sig_storedFileSetAside);
    EXPECT_TRUE(told.wait(5000));
    EXPECT_FALSE(rescue.rescued()) << "the log waited";
    const QList<SetAsideFile> files = core.TakeSetAsideFiles();
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0].path, log);
    EXPECT_EQ(files[0].why, SetAsideFile::Why::NotAFile);
    EXPECT_TRUE(IsOccupant(files[0].movedTo.toStdString(), nrx::test::Occupant::Fifo));
    TraceDebug("after");
    EXPECT_TRUE(QFileInfo(log).isFile());
}

// The page changes a setting after a FIFO took the file's place: the change does not wait on
// it, and the file written anew holds what was saved before as well.
TEST_F(StoredSettingsTest, AFifoSwappedInWhileRunningIsSetAsideAndNothingSavedIsLost) {
    NorixCore core("KEY", 1);
    ASSERT_EQ(core.SetLogLevel(1), 0);
    ASSERT_TRUE(QFile::remove(preferencesFilePath()));
    ASSERT_TRUE(PlaceOccupant(path(), nrx::test::Occupant::Fifo));
    {
        FifoRescue rescue(fifos(), kNoWait);
        EXPECT_EQ(core.SetMtuSize(1400), 0);
        EXPECT_FALSE(rescue.rescued()) << "the change waited";
    }
    const QList<SetAsideFile> told = core.TakeSetAsideFiles();
    ASSERT_EQ(told.size(), 1);
    EXPECT_EQ(told[0].why, SetAsideFile::Why::NotAFile);
    NorixCore again("KEY", 1);
    EXPECT_EQ(again.GetLogLevel(), 1);
    EXPECT_EQ(again.GetMtuSize(), 1400);
}

// A disk with no room left: the change holds until the end, is answered 5 and told once; once
// there is room, the next change writes every value that holds.
TEST_F(StoredSettingsTest, AChangeThatDoesNotReachTheDiskIsAnsweredFiveAndTold) {
    ASSERT_TRUE(QDir().mkpath(appData()));
    nrx::test::SmallFileSystem disk(appData().toStdString(), 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own can be mounted here";
    NorixCore core("KEY", 1);
    QFile filler(appData() + "/filler");
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    while (filler.write(QByteArray(4096, 'x')) == 4096) {
    }
    filler.close();
    QSignalSpy announced(&core, &NorixCore::sig_storedFileSetAside);
    EXPECT_EQ(core.SetLogLevel(1), CORE_NOT_STORED);
    EXPECT_EQ(core.SetLanguage(1), CORE_NOT_STORED);
    EXPECT_EQ(core.GetLogLevel(), 1);
    EXPECT_EQ(core.GetLanguage(), 1);
    EXPECT_EQ(announced.size(), 1) << "told once";
    const QList<SetAsideFile> told = core.TakeSetAsideFiles();
    ASSERT_EQ(told.size(), 1);
    EXPECT_EQ(told[0].why, SetAsideFile::Why::NotSaved);
    EXPECT_EQ(told[0].path, preferencesFilePath());
    EXPECT_TRUE(told[0].movedTo.isEmpty());
    EXPECT_FALSE(QFile::exists(preferencesFilePath()));

    ASSERT_TRUE(filler.remove());
    EXPECT_EQ(core.SetMtuSize(1400), 0);
    NorixCore again("KEY", 1);
    EXPECT_EQ(again.GetLogLevel(), 1);
    EXPECT_EQ(again.GetLanguage(), 1);
    EXPECT_EQ(again.GetMtuSize(), 1400);
}

}  // namespace
