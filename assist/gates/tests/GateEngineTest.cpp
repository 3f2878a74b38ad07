// The end of a session's gate engine: all of its threads asked at once and waited for within a
// limit; an engine whose sender is stuck in its call (as on files of a disk that stopped
// answering) is left behind whole, and the sender, once its call comes back, finishes on
// objects that are still there.
#include "GateEngineFixture.h"
#include "ScriptedUploadCalls.h"

#include "base/LeftBehind.h"
#include "gates/FileAutoOverlayIcon.h"
#include "gates/FileAutoSend.h"
#include "gates/FileAutoSync.h"
#include "gates/FileAutoWatch.h"
#include "gates/GateEngine.h"

#include <future>
#include <memory>

using namespace gatetest;

namespace {

class GateEngineEnd : public GateEngineFixture {
protected:
    // An engine on the user's store with the gate `name`, whose sender calls `calls`.
    std::unique_ptr<GateEngine> MakeEngine(const QString& name, GateUploadCalls* calls) {
        auto engine = std::make_unique<GateEngine>();
        engine->icons = std::make_unique<FileAutoOverlayIcon>();
        engine->store = std::make_unique<DataManager>(nullptr);
        QList<TGRecord> records;
        QList<TGFile> files;
        EXPECT_TRUE(engine->store->LoadUsrTGData("u1", records, files));
        const TGBase base = SampleBase(dir_.path() + "/" + name, "u1");
        MakeGateFolder(base);
        EXPECT_TRUE(engine->store->AppendDispatchGate(base, 0, 1));
        engine->sender = std::make_unique<FileAutoSend>(engine->store.get(), calls);
        engine->sync = std::make_unique<FileAutoSync>(engine->store.get());
        engine->watcher = std::make_unique<FileAutoWatch>(engine->store.get());
        engine->store->AddChangedDir(base.tgPath);
        return engine;
    }
};

TEST_F(GateEngineEnd, AnEngineWhoseThreadsEndIsFreed) {
    ScriptedUploadCalls calls;
    auto engine = MakeEngine("g", &calls);
    MakeFile(dir_.path() + "/g/a.txt", "abc");
    ASSERT_TRUE(WaitFor([&] { return !calls.Packages().isEmpty(); }));
    EXPECT_TRUE(GateEngine::End(std::move(engine), QDeadlineTimer(10000)));
}

TEST_F(GateEngineEnd, AnEngineWhoseSenderIsStuckIsLeftBehindWholeAtItsLimit) {
    // Kept with the engine: the stuck sender still calls it when its call comes back.
    auto* calls = new ScriptedUploadCalls;
    std::promise<void> enter;
    std::future<void> entered = enter.get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    calls->DuringPackage([&enter, released] {
        enter.set_value();
        released.wait();
    });
    auto engine = MakeEngine("g", calls);
    DataManager* store = engine->store.get();
    FileAutoSend* sender = engine->sender.get();
    MakeFile(dir_.path() + "/g/a.txt", "abc");
    ASSERT_TRUE(WaitFor(
        [&] { return entered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));

    EXPECT_FALSE(GateEngine::End(std::move(engine), QDeadlineTimer(300)));
    EXPECT_TRUE(ThreadsWereLeftBehind());
    release.set_value();
    // The pass finishes on the store and the sender, which are still there, and then ends;
    // the store's databases, which its end did not reach, close then.
    EXPECT_TRUE(sender->wait(QDeadlineTimer(10000)));
    EXPECT_EQ(calls->Packages().size(), 1);
    EXPECT_EQ(store->GetTGPaths().size(), 1);
    EXPECT_TRUE(store->CloseDatabasesWithin(QDeadlineTimer(10000)));
}

}  // namespace
