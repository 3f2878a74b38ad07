#include "GateEngineFixture.h"

#include "gates/FileAutoWatch.h"

#include <memory>

using namespace gatetest;

namespace {

class Watcher : public GateEngineFixture {};

TEST_F(Watcher, TheTimerQueuesEnabledGatesOnlyForARescan) {
    const QString on = AddGate("on");
    AddGate("off", 524288000, 0);
    FileAutoWatch watch(&store_);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(WaitFor([&] { return store_.GetFrontChangedDir() == on; })) << round;
        store_.RemoveChangedDir(on);
    }
}

TEST_F(Watcher, WatchedPathsFollowTheStoreAndTheirChangesReachTheChangedQueues) {
    clock_.setTimerMs(3600000);  // keep the rescan out of the changed-folder queue
    const QString gate = AddGate("g");
    const QString file = gate + "/a.txt";
    MakeFile(file, "one");
    FileAutoWatch watch(&store_);
    store_.AddWatchFiles({gate, file});

    // A watch only starts once the watcher's thread has taken the list; keep touching until seen.
    ASSERT_TRUE(WaitFor([&] {
        MakeFile(file, "one two");
        return store_.GetFrontChangedFile() == file;
    }));
    ASSERT_TRUE(WaitFor([&] {
        MakeFile(gate + "/new.txt");
        return store_.GetFrontChangedDir() == gate;
    }));

    // Unwatching is queued on the watcher's thread ahead of the marker's watch: once the marker
    // reports, a change of the unwatched file would have been reported before it.
    const QString marker = gate + "/marker";
    MakeFile(marker);
    store_.RemoveChangedFile(file);
    store_.RemoveWatchFile(file);
    store_.AddWatchFile(marker);
    ASSERT_TRUE(WaitFor([&] {
        MakeFile(marker, "x");
        return store_.GetFrontChangedFile() == marker;
    }));
    store_.RemoveChangedFile(marker);
    MakeFile(file, "three");
    ASSERT_TRUE(WaitFor([&] {
        MakeFile(marker, "xy");
        return !store_.GetFrontChangedFile().isEmpty();
    }));
    EXPECT_EQ(store_.GetFrontChangedFile(), marker) << "an unwatched file was reported";
}

TEST_F(Watcher, DeletingItWhileNotificationsArePendingEndsItsThread) {
    const QString gate = AddGate("g");
    for (int round = 0; round < 20; ++round) {
        auto watch = std::make_unique<FileAutoWatch>(&store_);
        store_.AddWatchFiles({gate});
        MakeFile(gate + "/f" + QString::number(round));
        store_.RemoveWatchFiles({gate});
        watch.reset();
    }
    SUCCEED();
}

}  // namespace
