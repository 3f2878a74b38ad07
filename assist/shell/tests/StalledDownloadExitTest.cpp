// NorixAssist downloading into a folder on a disk that stops answering: every open below the
// download folder is held in the system by the test's LD_PRELOAD library (nrx_stall_open), so
// the dispatcher's hand-over of the download to the kit, or the kit's transfer thread, waits
// there for ever. Every way out (the desktop session's signals, the tray's Quit, and a
// sign-out first) ends the program with 0 within the exit's limit, the stuck threads left to
// end with the process; once the disk answers, the program starts again, resumes the download
// and lands the very bytes sent. A sign-in meanwhile is refused at once, and once the disk
// answers the same process signs in and lands the download. A start while the earlier process holds
// its lock without answering tells the user so in a window and fails.
#include <QFileInfo>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "CDataStruct.h"
#include "ChildProcess.h"
#include "DesktopService.h"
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

enum class Leaving { Sigterm, Sigint, Sighup, TrayQuit, SignOutThenSigterm };

const char* LeavingName(Leaving way) {
    switch (way) {
        case Leaving::Sigterm:
            return "Sigterm";
        case Leaving::Sigint:
            return "Sigint";
        case Leaving::Sighup:
            return "Sighup";
        case Leaving::TrayQuit:
            return "TrayQuit";
        case Leaving::SignOutThenSigterm:
            return "SignOutThenSigterm";
    }
    return "";
}

// A signed-in program whose download of a 3 MiB package waits in its first open below the
// download folder, which has stopped answering.
class StalledDownload {
public:
    explicit StalledDownload(bool desktop = false)
        : sources_(fs::path(place_.path()) / "sample"),
          downloads(fs::path(place_.path()) / "stalled-downloads"),
          fifo(place_.path() + "/release"),
          bytes(SeededBytes(3 << 20, 84)) {
        if (desktop) {
            windowManager_ = DesktopService::WindowManager();
            tray_ = DesktopService::Tray();
        }
        fs::create_directories(sources_);
        fs::create_directories(downloads);
        if (!WriteFileBytes((sources_ / "data.bin").string(), bytes))
            throw std::runtime_error("the sample does not write");
        run = StartWithStallingOpens("stalled-downloads", fifo);
        api = std::make_unique<LocalApi>(*run);
    }

    // False with a failure recorded when the download does not reach the stall.
    bool Stall() {
        EXPECT_EQ(api->SignIn().error(), 0);
        EXPECT_EQ(api->SetDownloadOptions(downloads.string(), 4096).error(), 0);
        const QString uploadId = api->SendFolder(sources_.string(), "stalled download");
        EXPECT_FALSE(uploadId.isEmpty());
        // The disk stops answering before the download begins.
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        downloadId = api->StartDownload(uploadId);
        EXPECT_FALSE(downloadId.isEmpty());
        const bool waiting =
            PollUntil([&] { return QFileInfo::exists(QString::fromStdString(fifo + ".waiting")); },
                      std::chrono::minutes(1));
        EXPECT_TRUE(waiting);
        return !uploadId.isEmpty() && !downloadId.isEmpty() && waiting;
    }

    // The disk answers again.
    void Release() {
        ReleaseStalledOpen(fifo);
        EXPECT_EQ(unlink(fifo.c_str()), 0);
    }

    // The download, started again after a sign-out stopped it, lands the very bytes sent.
    void ExpectLandsWhole(bool startAgain) {
        if (startAgain)
            api->Call("POST", "start-task", {{"taskType", "download"}, {"taskId", downloadId}});
        EXPECT_TRUE(api->WaitTaskState("download", downloadId, kTaskFinished, seconds(120)));
        EXPECT_TRUE(SameBytes(ReadFileBytes((downloads / "sample" / "data.bin").string()), bytes));
    }

private:
    TempDir place_;
    const fs::path sources_;
    std::unique_ptr<DesktopService> windowManager_;
    std::unique_ptr<DesktopService> tray_;

public:
    const fs::path downloads;
    const std::string fifo;
    const std::string bytes;
    std::unique_ptr<ProgramRun> run;
    std::unique_ptr<LocalApi> api;
    QString downloadId;
};

class StalledDownloadExitTest : public ::testing::TestWithParam<Leaving> {};

TEST_P(StalledDownloadExitTest, EveryWayOutEndsInTimeAndTheDownloadLandsWholeLater) {
    StalledDownload stalled(GetParam() == Leaving::TrayQuit);
    ASSERT_TRUE(stalled.Stall());
    ProgramRun& run = *stalled.run;

    int signal = SIGTERM;
    switch (GetParam()) {
        case Leaving::Sigint:
            signal = SIGINT;
            break;
        case Leaving::Sighup:
            signal = SIGHUP;
            break;
        case Leaving::TrayQuit: {
            XDisplay display;
            EXPECT_TRUE(QuitFromTrayMenu(display, "NorixAssist"));
            signal = 0;
            break;
        }
        case Leaving::SignOutThenSigterm: {
            const Answer signedOut = stalled.api->Call("POST", "close-active", {}, "", seconds(60));
            EXPECT_EQ(signedOut.curlCode, 0) << signedOut.Describe();
            EXPECT_EQ(signedOut.status, 200) << signedOut.Describe();
            EXPECT_LT(signedOut.took, kStuckLimit);
            break;
        }
        case Leaving::Sigterm:
            break;
    }
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(run.Stop(signal, seconds(60)), 0);
    ExpectEndedInTime(asked, kStuckLimit);
    EXPECT_TRUE(TaskDatabaseIsWhole());

    stalled.Release();
    run.StartAgain();
    ASSERT_EQ(stalled.api->SignIn().error(), 0);
    // A sign-out stops the session's tasks; the user starts it again.
    stalled.ExpectLandsWhole(GetParam() == Leaving::SignOutThenSigterm);
    EXPECT_EQ(run.Stop(SIGTERM, seconds(60)), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, StalledDownloadExitTest,
                         ::testing::Values(Leaving::Sigterm, Leaving::Sigint, Leaving::Sighup,
                                           Leaving::TrayQuit, Leaving::SignOutThenSigterm),
                         [](const ::testing::TestParamInfo<Leaving>& info) {
                             return std::string(LeavingName(info.param));
                         });

// Signed out while the download waits on the disk: a sign-in is refused at once while the
// dispatcher is still out; once the disk answers, the same process signs in again and the
// download, started again, lands whole.
TEST(StalledDownloadSignInTest, ASignInWaitsForTheDiskThenTheDownloadLandsWhole) {
    StalledDownload stalled;
    ASSERT_TRUE(stalled.Stall());
    LocalApi& api = *stalled.api;
    const Answer signedOut = api.Call("POST", "close-active", {}, "", seconds(60));
    EXPECT_EQ(signedOut.status, 200) << signedOut.Describe();
    EXPECT_LT(signedOut.took, kStuckLimit);
    const Answer refused = api.SignIn();
    EXPECT_EQ(refused.error(), NRX_E_STOP_PENDING) << refused.Describe();
    EXPECT_LT(refused.took, kStuckLimit);

    stalled.Release();
    EXPECT_TRUE(PollUntil([&] { return api.SignIn().error() == 0; }, std::chrono::minutes(1)));
    stalled.ExpectLandsWhole(true);
    EXPECT_EQ(stalled.run->Stop(SIGTERM, seconds(60)), 0);
}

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
