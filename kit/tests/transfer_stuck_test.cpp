// A transfer thread stuck in a system call: its source's open blocks in a read of a pipe
// that only the test writes. Stops and the session's end answer within their bound while
// it is stuck, the engine answers its other callers meanwhile, and once the thread comes
// back the stop takes effect, or, after the session's end, it touches nothing of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "Poll.h"
#include "StuckOpen.h"
#include "TransferFixture.h"
#include "api/KitSession.h"

using namespace Norix;
using kittest::TransferTest;

namespace {

// Far above the engine's own bound, so only a wait without end fails it.
constexpr auto kAnswerDeadline = std::chrono::seconds(15);

class TransferStuckTest : public TransferTest {
protected:
    // A file whose upload thread is stuck in its source's open.
    std::string StuckUpload() {
        const std::string id = Package({FileEntry(Source("stuck.bin", 40000, 31))}).at(0);
        IOHandler_t table = io.Table();
        EXPECT_EQ(NRXC_SetIOCallbacks(handle, NRX_UPLOAD, &table), 0);
        EXPECT_EQ(NRXC_SendFile(handle, id.c_str(), NRX_FLAG_POOL), 0);
        EXPECT_TRUE(nrx::test::PollUntil([&] { return io.entered.load(); }));
        return id;
    }

    // call's answer, or the failure when it has none within the deadline; the thread is
    // released then, so that the call ends at last.
    int Answer(std::function<int()> call) {
        std::future<int> answer = std::async(std::launch::async, std::move(call));
        if (answer.wait_for(kAnswerDeadline) == std::future_status::ready) return answer.get();
        ADD_FAILURE() << "no answer while the transfer thread is stuck";
        io.Release();
        return answer.get();
    }

    nrx::test::StuckOpen io;
    nrx::test::StuckOpen downloadIo;  // the download direction's, for a close's test
};

TEST_F(TransferStuckTest, AStopAnswersPendingWhileTheThreadIsStuckAndTakesEffectWhenItIsBack) {
    const std::string id = StuckUpload();
    EXPECT_EQ(Answer([&] { return NRXC_StopSendFile(handle, id.c_str()); }), NRX_E_STOP_PENDING);
    // The stop waited in vain once: the next one does not wait again.
    EXPECT_EQ(Answer([&] { return NRXC_StopSendFile(handle, id.c_str()); }), NRX_E_STOP_PENDING);
    // The engine serves its other callers: progress, the task count, another file's stop.
    TransferDetail_t detail;
    EXPECT_EQ(
        Answer([&] { return NRXC_GetFileTransferDetail(handle, NRX_UPLOAD, id.c_str(), &detail); }),
        0);
    EXPECT_EQ(Answer([&] { return Engine(NRX_UPLOAD).TotalTask(); }), 1);
    EXPECT_EQ(Answer([&] { return NRXC_StopSendFile(handle, "no-such-file"); }), 0);

    io.Release();
    EXPECT_EQ(WaitFileEvent(id, NRXEVT_UPLOAD_STOP), (std::vector<std::string>{"16:0", "17:0"}));
    EXPECT_TRUE(nrx::test::PollUntil([&] {
        kittest::FilePtr stored = Stored(NRX_UPLOAD, id);
        return stored && stored->FileState == 3;
    }));
    EXPECT_EQ(Engine(NRX_UPLOAD).TotalTask(), 0);
}

TEST_F(TransferStuckTest, TheSessionEndsWithinItsBoundAndTheThreadBackLaterTouchesNothingOfIt) {
    const std::string id = StuckUpload();
    CUtilTransfer* engine = &Engine(NRX_UPLOAD);
    EXPECT_EQ(Answer([&] { return NRXC_CloseActiveApp(handle); }), NRX_E_STOP_PENDING);
    const size_t heard = events.WaitUntil([](const auto&) { return true; }).size();
    EXPECT_EQ(LeftBehindCount(), 1u);
    // Kept for as long as the thread is out.
    EXPECT_EQ(NRXC_CloseActiveApp(handle), 0);
    EXPECT_EQ(LeftBehindCount(), 1u);

    // The thread comes back to its engine, left behind for it: it stores, unloads and
    // tells nothing, and ends (sanitizer builds see any use of what the session freed).
    io.Release();
    engine->Workers().Wait();
    EXPECT_EQ(events.WaitUntil([](const auto&) { return true; }).size(), heard);
    // A later end of a session frees what was kept for it.
    EXPECT_TRUE(nrx::test::PollUntil([&] {
        NRXC_CloseActiveApp(handle);
        return LeftBehindCount() == 0;
    }));

    // The handle serves a new session as before.
    ASSERT_EQ(ActiveApp(), 0);
    EXPECT_EQ(NRXC_StopSendFile(handle, id.c_str()), 0);
}

// A close while a transfer thread is stuck in each direction: both directions are stopped
// before either is waited for, within the close's one time, and the close answers within its
// written bound of 3 s, not one direction's wait after the other's. The threads, left behind,
// come back later to nothing freed (sanitizer builds see any use of it). The time is recorded
// ("close_ms") for runs that repeat the test to measure it.
TEST_F(TransferStuckTest, ACloseWithThreadsStuckInBothDirectionsAnswersAndLeavesThem) {
#if defined(__SANITIZE_THREAD__)
    // The threads it leaves behind are never joined, by design: the thread sanitizer reports
    // each as a leak once it has ended. The other builds run it.
    GTEST_SKIP() << "threads left behind by design";
#endif
    const std::string sent = Package({FileEntry(Source("sent.bin", 40000, 32))}).at(0);
    ASSERT_EQ(NRXC_SendFile(handle, sent.c_str(), NRX_FLAG_POOL), 0);
    ASSERT_EQ(WaitUploadEnd(sent), (std::vector<std::string>{"16:0", "18:0", "19:0"}));
    IOHandler_t table = downloadIo.Table();
    ASSERT_EQ(NRXC_SetIOCallbacks(handle, NRX_DOWNLOAD, &table), 0);
    StuckUpload();
    ASSERT_EQ(NRXC_ReceiveFile(handle, sent.c_str(), downloads.c_str(), NRX_FLAG_POOL), 0);
    ASSERT_TRUE(nrx::test::PollUntil([&] { return downloadIo.entered.load(); }));

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(Answer([&] { return NRXC_Close(handle); }), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    handle = nullptr;
    RecordProperty("close_ms", static_cast<int>(took.count()));
    std::printf("[  CLOSE   ] %lld ms\n", static_cast<long long>(took.count()));
    io.Release();
    downloadIo.Release();
}

}  // namespace
