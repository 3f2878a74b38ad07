// NorixAssist with an upload whose transfer thread is stuck in a system call: the test's
// LD_PRELOAD library (nrx_stall_open) makes the open of the upload's source wait for a writer
// of a FIFO that never comes. The local API answers every poll within 2 s, stop-task answers
// "stop pending" within a few seconds and the other routes find places, a sign-out answers
// "stop pending" too, and SIGTERM still ends the program within the exit's limit with 0, its
// task database whole.
#include <QFileInfo>
#include <QJsonArray>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "ExitLimit.h"
#include "FileBytes.h"
#include "Poll.h"
#include "ProgramLocalApi.h"
#include "StallOpenRun.h"
#include "TempDir.h"

namespace nrx::test {
namespace {

using std::chrono::milliseconds;

constexpr int kStopPending = 28;

// Signed out first or not.
class StuckTransferExitTest : public ::testing::TestWithParam<bool> {};

TEST_P(StuckTransferExitTest, TheApiAnswersAndSigtermEndsTheProgramWhileAnUploadThreadIsStuck) {
    TempDir place;
    const std::string fifo = place.path() + "/release";
    const std::string source = place.path() + "/stall-on-open.bin";
    ASSERT_TRUE(WriteFileBytes(source, std::string(40000, 's')));
    const std::unique_ptr<ProgramRun> run = StartWithStallingOpens("stall-on-open", fifo);
    LocalApi api(*run);

    ASSERT_EQ(api.SignIn().error(), 0);
    const Answer package = api.Call("POST", "package",
                                    {{"projectId", "project-1"},
                                     {"title", "stuck"},
                                     {"fileNames", QJsonArray{QString::fromStdString(source)}},
                                     {"new-task", 1}});
    ASSERT_EQ(package.error(), 0);
    const QString taskId = package.body.value("taskId").toString();
    const QJsonObject stop{{"taskType", "upload"}, {"taskId", taskId}};

    // From here the source's open waits in the system.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(api.Call("POST", "start-task", stop).error(), 0);
    ASSERT_TRUE(
        PollUntil([&] { return QFileInfo::exists(QString::fromStdString(fifo + ".waiting")); },
                  std::chrono::minutes(1)));
    EXPECT_EQ(api.Polls("upload", taskId), (std::vector<int>{0, 0, 0}));

    const Answer stopped = api.Call("POST", "stop-task", stop);
    EXPECT_EQ(stopped.error(), kStopPending);
    EXPECT_LT(stopped.took, kStuckLimit);
    for (const char* path : {"options", "app"}) {
        const Answer answer = api.Call("GET", path);
        EXPECT_EQ(answer.error(), 0) << path;
        EXPECT_LT(answer.took, kStuckLimit) << path;
    }
    EXPECT_EQ(api.Polls("upload", taskId), (std::vector<int>{0, 0, 0}));
    if (GetParam()) {
        // The kit's end of the session leaves the thread behind within the sign-out's one time.
        const Answer signedOut = api.Call("POST", "close-active");
        EXPECT_EQ(signedOut.error(), kStopPending) << signedOut.Describe();
        EXPECT_LT(signedOut.took, kStuckLimit);
        std::printf("[ SIGN-OUT ] %lld ms\n", static_cast<long long>(signedOut.took.count()));
    }

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run->Stop(SIGTERM, std::chrono::seconds(20)), 0);
    ExpectEndedInTime(start, kStuckLimit);
    ReleaseStalledOpen(fifo);
    ASSERT_FALSE(ProgramRun::TaskRecordDb().isEmpty());
    EXPECT_TRUE(TaskDatabaseIsWhole());
}

INSTANTIATE_TEST_SUITE_P(Ways, StuckTransferExitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "SignOutThenSigterm" : "Sigterm");
                         });

}  // namespace
}  // namespace nrx::test
