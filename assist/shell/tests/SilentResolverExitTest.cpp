// NorixAssist where its server's name stops resolving and the name resolver answers nothing
// (SilentResolver.h: the test's own network and mount namespaces, whose hosts file lists the
// name only while the test says so): signed in to the development server by that name, then
// the name gone with the server, so that every request of the kit looks the name up anew once
// its lookups have aged (NORIX_NAME_CACHE_SECONDS keeps them 1 s), with a page's request
// waiting on the resolver; or with a sign-in to the name waiting on it; or with the update
// check the user asked for from the Help menu waiting on its server's name. Every lookup there
// waits out the program's own 12 s request limit, yet SIGTERM and the tray's Quit end the
// program with 0 and a sign-out answers, each well before that.
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DesktopService.h"
#include "ExitLimit.h"
#include "FileBytes.h"
#include "ProgramLocalApi.h"
#include "SilentResolver.h"
#include "TempDir.h"
#include "XDisplay.h"

namespace nrx::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr char kServerName[] = "norix-server.test";
// The update server's name, which the hosts file never lists.
constexpr char kUpdateServerName[] = "norix-update.test";

enum class Moment { SignedIn, SigningIn, CheckingUpdate };
enum class WayOut { Sigterm, TrayQuit, SignOut };

struct Case {
    const char* name;
    Moment moment;
    WayOut way;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class SilentResolverExitTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!InSilentResolver()) GTEST_SKIP() << "no namespaces of the test's own";
        ASSERT_TRUE(ListHostName(kServerName, true));
        qputenv("NORIX_NAME_CACHE_SECONDS", "1");
        if (GetParam().moment == Moment::CheckingUpdate) {
            qputenv("NORIX_UPDATE_SERVER", QByteArray("https://") + kUpdateServerName);
            // The user's desktop: its window manager, and its tray for the tray's Quit.
            windowManager_ = DesktopService::WindowManager();
        }
        if (GetParam().way == WayOut::TrayQuit) tray_ = DesktopService::Tray();
        ProgramStart start;
        start.serverHost = kServerName;
        run_ = std::make_unique<ProgramRun>(start);
        api_ = std::make_unique<LocalApi>(*run_);
    }

    void TearDown() override {
        for (auto& call : background_) call.wait();
    }

    // A local API call that waits on the resolver: made on a thread of its own, which ends
    // with the program at the latest.
    void InBackground(std::function<Answer(LocalApi&)> call) {
        LocalApi* api = api_.get();
        background_.push_back(std::async(std::launch::async, [api, call] { return call(*api); }));
    }

    // Brings the program to the case's moment, its requests waiting on the resolver.
    void MakeMoment() {
        if (GetParam().moment == Moment::CheckingUpdate) {
            // The check's request looks its server's name up. Keys typed into a window that
            // a busy machine is still laying out can miss the menu: ask again, at most thrice.
            XDisplay display;
            for (int attempt = 0; attempt < 3; ++attempt) {
                ASSERT_TRUE(CheckUpdateFromHelpMenu(display, "NorixAssist"));
                if (AwaitQuestionFor(kUpdateServerName, seconds(10))) return;
            }
            FAIL() << "the update check never asked for " << kUpdateServerName;
        }
        if (GetParam().moment == Moment::SigningIn) {
            ASSERT_TRUE(ListHostName(kServerName, false));
            InBackground([](LocalApi& api) { return api.SignIn(); });
            ASSERT_TRUE(run_->ReadUpTo("NorixCore::ActiveApp"));
            std::this_thread::sleep_for(milliseconds(500));
            return;
        }
        ASSERT_EQ(api_->SignIn().error(), 0);
        // The server goes with the connections the kit keeps to it, which would spare a lookup.
        ASSERT_TRUE(ListHostName(kServerName, false));
        run_->server().Stop();
        std::this_thread::sleep_for(milliseconds(1500));
        const std::string source = files_.path() + "/waiting.bin";
        ASSERT_TRUE(WriteFileBytes(source, std::string(1000, 'w')));
        InBackground([source](LocalApi& api) {
            return api.Call("POST", "package",
                            {{"projectId", "project-1"},
                             {"title", "waiting"},
                             {"fileNames", QJsonArray{QString::fromStdString(source)}}},
                            "", seconds(60));
        });
        std::this_thread::sleep_for(milliseconds(500));
    }

    TempDir files_;
    std::unique_ptr<DesktopService> windowManager_;
    std::unique_ptr<DesktopService> tray_;
    std::unique_ptr<ProgramRun> run_;
    std::unique_ptr<LocalApi> api_;
    std::vector<std::future<Answer>> background_;
};

TEST_P(SilentResolverExitTest, EndsInTime) {
    ASSERT_NO_FATAL_FAILURE(MakeMoment());
    if (GetParam().way == WayOut::SignOut) {
        const Answer signOut = api_->Call("POST", "close-active");
        EXPECT_EQ(signOut.error(), 0) << signOut.Describe();
        EXPECT_LT(signOut.took, kBeforeRequestGivesUp);
        return;
    }
    auto asked = Clock::now();
    if (GetParam().way == WayOut::TrayQuit) {
        XDisplay display;
        ASSERT_TRUE(QuitFromTrayMenu(display, "NorixAssist"));
        // Finding the icon is the test's own time.
        asked = Clock::now();
    }
    EXPECT_EQ(run_->Stop(GetParam().way == WayOut::Sigterm ? SIGTERM : 0, seconds(20)), 0);
    ExpectEndedInTime(asked, kExitBeforeRequestGivesUp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentResolverExitTest,
    ::testing::Values(Case{"SignedIn_Sigterm", Moment::SignedIn, WayOut::Sigterm},
                      Case{"SignedIn_SignOut", Moment::SignedIn, WayOut::SignOut},
                      Case{"SigningIn_Sigterm", Moment::SigningIn, WayOut::Sigterm},
                      Case{"CheckingUpdate_Sigterm", Moment::CheckingUpdate, WayOut::Sigterm},
                      Case{"CheckingUpdate_TrayQuit", Moment::CheckingUpdate, WayOut::TrayQuit}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nrx::test
