// NorixAssist downloading into a folder on a disk that stops answering: every open below the
// download folder is held in the system by the test's LD_PRELOAD library (nrx_stall_open), so
// the dispatcher's hand-over of the download to the kit, or the kit's transfer thread, waits
// there for ever. Every way out (the desktop session's signals, and a sign-out first) ends the
// program with 0 within the exit's limit, the stuck threads left to end with the process;
// once the disk answers, the program starts again, resumes the download and lands the very
// bytes sent. A start while the earlier process holds its lock without answering tells the
// user so in a window and fails.
#include <QFileInfo>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "ChildProcess.h"
#include "ExitLimit.h"
#include "FileBytes.h"
#include "Poll.h"
#include "ProgramLocalApi.h"
#include "StallOpenRun.h"
#include "TempDir.h"
#include "XDisplay.h"

namespace nrx::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

enum class Leaving { Sigterm, Sigint, Sighup, SignOutThenSigterm };

const char* LeavingName(Leaving way) {
    switch (way) {
        case Leaving::Sigterm:
            return "Sigterm";
        case Leaving::Sigint:
            return "Sigint";
        case Leaving::Sighup:
            return "Sighup";
        case Leaving::SignOutThenSigterm:
            return "SignOutThenSigterm";
    }
    return "";
}

class StalledDownloadExitTest : public ::testing::TestWithParam<Leaving> {};

TEST_P(StalledDownloadExitTest, EveryWayOutEndsInTimeAndTheDownloadLandsWholeLater) {
    TempDir place;
    const fs::path sources = fs::path(place.path()) / "sample";
    const fs::path downloads = fs::path(place.path()) / "stalled-downloads";
    const std::string fifo = place.path() + "/release";
    fs::create_directories(sources);
    fs::create_directories(downloads);
    const std::string bytes = SeededBytes(3 << 20, 84);
    ASSERT_TRUE(WriteFileBytes((sources / "data.bin").string(), bytes));

    const std::unique_ptr<ProgramRun> run = StartWithStallingOpens("stalled-downloads", fifo);
    LocalApi api(*run);
    ASSERT_EQ(api.SignIn().error(), 0);
    ASSERT_EQ(api.SetDownloadOptions(downloads.string(), 4096).error(), 0);
    const QString uploadId = api.SendFolder(sources.string(), "stalled download");
    ASSERT_FALSE(uploadId.isEmpty());

    // The disk stops answering before the download begins.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const QString downloadId = api.StartDownload(uploadId);
    ASSERT_FALSE(downloadId.isEmpty());
    ASSERT_TRUE(
        PollUntil([&] { return QFileInfo::exists(QString::fromStdString(fifo + ".waiting")); },
                  std::chrono::minutes(1)));

    int signal = SIGTERM;
    switch (GetParam()) {
        case Leaving::Sigint:
            signal = SIGINT;
            break;
        case Leaving::Sighup:
            signal = SIGHUP;
            break;
        case Leaving::SignOutThenSigterm: {
            const Answer signedOut = api.Call("POST", "close-active", {}, "", seconds(60));
            EXPECT_EQ(signedOut.curlCode, 0) << signedOut.Describe();
            EXPECT_EQ(signedOut.status, 200) << signedOut.Describe();
            EXPECT_LT(signedOut.took, kStuckLimit);
            break;
        }
        case Leaving::Sigterm:
            break;
    }
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(run->Stop(signal, seconds(60)), 0);
    ExpectEndedInTime(asked, kStuckLimit);
    EXPECT_TRUE(TaskDatabaseIsWhole());

    // The disk answers again.
    ReleaseStalledOpen(fifo);
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    run->StartAgain();
    ASSERT_EQ(api.SignIn().error(), 0);
    if (GetParam() == Leaving::SignOutThenSigterm) {
        // A sign-out stops the session's tasks; the user starts it again.
        api.Call("POST", "start-task", {{"taskType", "download"}, {"taskId", downloadId}});
    }
    EXPECT_TRUE(api.WaitTaskState("download", downloadId, kTaskFinished, seconds(120)));
    EXPECT_TRUE(SameBytes(ReadFileBytes((downloads / "sample" / "data.bin").string()), bytes));
    EXPECT_EQ(run->Stop(SIGTERM, seconds(60)), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, StalledDownloadExitTest,
                         ::testing::Values(Leaving::Sigterm, Leaving::Sigint, Leaving::Sighup,
                                           Leaving::SignOutThenSigterm),
                         [](const ::testing::TestParamInfo<Leaving>& info) {
                             return std::string(LeavingName(info.param));
                         });

// The earlier process holds the instance lock and answers nothing (stopped here, as one whose
// threads wait on a disk): the second start shows the notice, says the same on its output,
// and ends with a failure once told to.
TEST(EarlierStartStillEndingTest, ASecondStartShowsTheNoticeAndFails) {
    ProgramRun run;
    run.Signal(SIGSTOP);
    XDisplay display;
    const size_t earlierWindows = display.ShownWindowsOf("NorixAssist").size();
    ChildProcess second({NRX_ASSIST_PROGRAM});
    std::string line, notice;
    ASSERT_TRUE(second.ReadLine(&line));
    EXPECT_EQ(line, "NorixAssist already runs for this user: it did not answer");
    ASSERT_TRUE(second.ReadLine(&notice));
    EXPECT_NE(notice.find("is still ending and does not answer"), std::string::npos) << notice;
    EXPECT_NE(notice.find("folder that does not answer"), std::string::npos) << notice;
    EXPECT_TRUE(
        PollUntil([&] { return display.ShownWindowsOf("NorixAssist").size() > earlierWindows; },
                  seconds(30)));
    EXPECT_EQ(second.Stop(SIGTERM, seconds(30)), 1);
    run.Signal(SIGCONT);
    EXPECT_EQ(run.Stop(SIGTERM, seconds(60)), 0);
}

}  // namespace
}  // namespace nrx::test
