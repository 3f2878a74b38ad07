/*
 * Checks the fake kit from both its sides: the tests call NRXC_ functions as a program would, then
 * set answers and read the record through FakeKit. The fixture resets the shared state before each
 * test, and the tests close their own handles because reset does not. Events land in a Received
 * owned by the test, which also keeps the thread each arrived on.
 */
#include "FakeKit.h"

#include <gtest/gtest.h>

#include <thread>

using nrx::fakekit::FakeKit;
using nrx::fakekit::KitCall;

namespace {

// The vectors run in parallel: index i is the same event in all three. There is no lock, which
// works because raiseEventOnNewThread joins its thread before the test reads them.
struct Received {
    std::vector<int> events;
    std::vector<std::string> fileIds;
    std::vector<std::thread::id> threads;
};

int notifier(void* /*handle*/, int event, void* info, void* user) {
    // user is the pointer given to NRXC_RegistNotifier, so the Received must outlive the
    // registration.
    auto* received = static_cast<Received*>(user);
    received->events.push_back(event);
    received->fileIds.push_back(static_cast<EventInfo_t*>(info)->fileId);
    received->threads.push_back(std::this_thread::get_id());
    return 0;
}

class FakeKitTest : public ::testing::Test {
protected:
    void SetUp() override { FakeKit::reset(); }
};

TEST_F(FakeKitTest, RecordsCallsWithTheirArgumentsAndAnswersScriptedResults) {
    NRXHandle_t* handle = NRXC_Open(1, "example.test", 443);
    ASSERT_NE(handle, nullptr);
    FakeKit::setResult("NRXC_SendFile", NRX_E_TASK_LIMIT);
    EXPECT_EQ(NRXC_SendFile(handle, "file-1", NRX_FLAG_POOL), NRX_E_TASK_LIMIT);
    const char* ids[] = {"a", "b"};
    EXPECT_EQ(NRXC_ResetFilesTransferDetail(handle, NRX_DOWNLOAD, ids, 2), 0);
    // -1 for the null handle wins over the NRX_E_TASK_LIMIT set above, yet the call is recorded as
    // the second send.
    EXPECT_EQ(NRXC_SendFile(nullptr, "file-2", 1), -1);
    // 2^33 does not fit in 32 bits, so finding 8589934592 in the record shows that all eight bytes
    // were read.
    const unsigned long long cap = 1ULL << 33;
    EXPECT_EQ(NRXC_SetOpt(handle, NRXOPT_UPLOAD_BITRATE, &cap, sizeof(cap)), 0);

    const std::vector<KitCall> sends = FakeKit::callsTo("NRXC_SendFile");
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].handle, handle);
    EXPECT_EQ(sends[0].args, (std::vector<std::string>{"file-1", "1"}));
    EXPECT_EQ(sends[1].handle, nullptr);
    EXPECT_EQ(FakeKit::callsTo("NRXC_ResetFilesTransferDetail")[0].args,
              (std::vector<std::string>{"1", "[a,b]"}));
    EXPECT_EQ(FakeKit::callsTo("NRXC_SetOpt")[0].args,
              (std::vector<std::string>{"33554434", "8589934592", "8"}));
    EXPECT_EQ(NRXC_Close(handle), 0);
    // The count covers the whole process, so a handle left open by an earlier test would fail this
    // too.
    EXPECT_EQ(FakeKit::openHandles(), 0);
}

TEST_F(FakeKitTest, OptionsAnswerTheirDefaultsOrWhatTheTestSet) {
    NRXHandle_t* handle = NRXC_Open(0, "127.0.0.1", 80);
    // Room for three characters and the null, which cuts "2.1.10" to "2.1".
    char text[4];
    EXPECT_EQ(NRXC_GetOpt(handle, NRXOPT_KIT_VERSION, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "2.1") << "cut to the buffer";
    EXPECT_EQ(NRXC_GetOpt(handle, NRXOPT_USER_ID, text, sizeof(text)), NRX_E_NOT_ACTIVE);
    FakeKit::setOptionText(NRXOPT_USER_ID, "u1");
    EXPECT_EQ(NRXC_GetOpt(handle, NRXOPT_USER_ID, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "u1");
    int limit = 0;
    EXPECT_EQ(NRXC_GetOpt(handle, NRXOPT_TASK_LIMIT, &limit, sizeof(limit)), NRX_E_BAD_ARG);
    FakeKit::setOptionInt(NRXOPT_TASK_LIMIT, 6);
    EXPECT_EQ(NRXC_GetOpt(handle, NRXOPT_TASK_LIMIT, &limit, sizeof(limit)), 0);
    EXPECT_EQ(limit, 6);
    NRXC_Close(handle);
}

TEST_F(FakeKitTest, EventsArriveOnTheThreadTheTestChooses) {
    NRXHandle_t* handle = NRXC_Open(0, "127.0.0.1", 80);
    Received received;
    EXPECT_FALSE(FakeKit::raiseEvent(NRXEVT_ONLINE, {})) << "no notifier yet";
    ASSERT_EQ(NRXC_RegistNotifier(handle, notifier, &received), 0);

    // A download that needs no data reports 34 on the caller's thread before returning.
    FakeKit::setScript("NRXC_ReceiveFile", [](const KitCall& call) {
        // This takes the kit's mutex again from inside a kit call, which works only because answer
        // releases it before running the script.
        FakeKit::raiseEvent(NRXEVT_DOWNLOAD_RECEIVED,
                            FakeKit::eventInfo("p", "k", call.args[0], 0));
        return NRX_E_ALL_TRANSFERRED;
    });
    EXPECT_EQ(NRXC_ReceiveFile(handle, "f1", "/tmp", 1), NRX_E_ALL_TRANSFERRED);
    ASSERT_EQ(received.events.size(), 1u);
    EXPECT_EQ(received.threads[0], std::this_thread::get_id());

    EXPECT_TRUE(
        FakeKit::raiseEventOnNewThread(NRXEVT_UPLOAD_STOP, FakeKit::eventInfo("p", "k", "f2", 18)));
    EXPECT_EQ(received.events, (std::vector<int>{NRXEVT_DOWNLOAD_RECEIVED, NRXEVT_UPLOAD_STOP}));
    EXPECT_EQ(received.fileIds, (std::vector<std::string>{"f1", "f2"}));
    // The test's own thread is still running, so its id cannot have been reused for the finished
    // one.
    EXPECT_NE(received.threads[1], std::this_thread::get_id());
    // Closing the handle also drops the notifier, before the Received it points to is destroyed.
    NRXC_Close(handle);
}

}  // namespace
