// NorixAssist while its server is silent (the development server stopped with SIGSTOP: its
// connections stay open and nothing answers): at sign-in, signed in and idle, with the page's
// requests waiting, with an upload or a download under way. Every way out (the signals a
// desktop session or a user sends, one after the other as a session manager does, and the
// tray's Quit) ends the program with 0 within the exit's limit, its task database whole, and the
// program starts again at once.
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DesktopService.h"
#include "ExitLimit.h"
#include "FileBytes.h"
#include "Poll.h"
#include "ProgramLocalApi.h"
#include "TempDir.h"
#include "XDisplay.h"

namespace nrx::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kFinished = 2;

enum class Silence {
    AtSignIn,
    SignedInIdle,
    PageRequestsWaiting,
    UploadUnderWay,
    DownloadUnderWay
};
enum class WayOut { Sigterm, Sigint, Sighup, SigtermThenSighup, TrayQuit };

const char* Name(Silence silence) {
    switch (silence) {
        case Silence::AtSignIn:
            return "AtSignIn";
        case Silence::SignedInIdle:
            return "SignedInIdle";
        case Silence::PageRequestsWaiting:
            return "PageRequestsWaiting";
        case Silence::UploadUnderWay:
            return "UploadUnderWay";
        case Silence::DownloadUnderWay:
            return "DownloadUnderWay";
    }
    return "";
}

const char* Name(WayOut way) {
    switch (way) {
        case WayOut::Sigterm:
            return "Sigterm";
        case WayOut::Sigint:
            return "Sigint";
        case WayOut::Sighup:
            return "Sighup";
        case WayOut::SigtermThenSighup:
            return "SigtermThenSighup";
        case WayOut::TrayQuit:
            return "TrayQuit";
    }
    return "";
}

void PrintTo(Silence silence, std::ostream* out) {
    *out << Name(silence);
}

void PrintTo(WayOut way, std::ostream* out) {
    *out << Name(way);
}

class SilentServerExitTest : public ::testing::TestWithParam<std::tuple<Silence, WayOut>> {
protected:
    Silence silence() const { return std::get<0>(GetParam()); }
    WayOut way() const { return std::get<1>(GetParam()); }

    void SetUp() override {
        if (way() == WayOut::TrayQuit) {
            windowManager_ = DesktopService::WindowManager();
            tray_ = DesktopService::Tray();
        }
        run_ = std::make_unique<ProgramRun>();
        api_ = std::make_unique<LocalApi>(*run_);
    }

    void TearDown() override {
        // Whatever failed, the server answers again for the program's last stop.
        run_->server().Signal(SIGCONT);
        for (auto& call : background_) call.wait();
    }

    // A local API call the program may never answer while the server is silent: made on a
    // thread of its own, which ends with the program at the latest.
    void CallInBackground(const std::string& method, const std::string& path,
                          const QJsonObject& body, const std::string& origin = "") {
        const LocalApi* api = api_.get();
        background_.push_back(std::async(std::launch::async, [=] {
            return api->Call(method, path, body, origin, seconds(60));
        }));
    }

    void Silent() { run_->server().Signal(SIGSTOP); }

    // A package of one file of `bytes` from the test's folder; its task id.
    QString NewUpload(const std::string& name, int bytes) {
        const std::string source = files_.path() + "/" + name;
        EXPECT_TRUE(WriteFileBytes(source, std::string(bytes, 'u')));
        const Answer package =
            api_->Call("POST", "package",
                       {{"projectId", "project-1"},
                        {"title", QString::fromStdString(name)},
                        {"fileNames", QJsonArray{QString::fromStdString(source)}},
                        {"new-task", 1}});
        EXPECT_EQ(package.error(), 0);
        return package.body.value("taskId").toString();
    }

    QJsonObject Task(const QString& type, const QString& taskId) {
        return api_
            ->Call("GET", "task?taskType=" + type.toStdString() + "&taskId=" + taskId.toStdString())
            .body;
    }

    // Brings the program into the state the case names, the server silent at the end.
    void MakeSilence() {
        if (silence() == Silence::AtSignIn) {
            Silent();
            CallInBackground("POST", "active",
                             {{"protocol", "http"},
                              {"domain", "127.0.0.1"},
                              {"port", run_->server().RestPort()},
                              {"token", "demo-token"}},
                             run_->server().BaseUrl());
            // The activation has begun (the kit itself writes nothing to the program's
            // output) and soon waits for the server's answer.
            ASSERT_TRUE(run_->ReadUpTo("NorixCore::ActiveApp"));
            std::this_thread::sleep_for(milliseconds(500));
            return;
        }
        ASSERT_EQ(api_->SignIn().error(), 0);
        switch (silence()) {
            case Silence::SignedInIdle:
                Silent();
                break;
            case Silence::PageRequestsWaiting: {
                Silent();
                const std::string source = files_.path() + "/waiting.bin";
                ASSERT_TRUE(WriteFileBytes(source, std::string(1000, 'w')));
                for (int i = 0; i < 4; ++i) {
                    CallInBackground("POST", "package",
                                     {{"projectId", "project-1"},
                                      {"title", "waiting"},
                                      {"fileNames", QJsonArray{QString::fromStdString(source)}}});
                }
                break;
            }
            case Silence::UploadUnderWay: {
                const QString taskId = NewUpload("upload.bin", 1 << 20);
                Silent();
                const Answer started =
                    api_->Call("POST", "start-task", {{"taskType", "upload"}, {"taskId", taskId}});
                ASSERT_EQ(started.error(), 0) << started.Describe();
                break;
            }
            case Silence::DownloadUnderWay: {
                const QString uploadId = NewUpload("download.bin", 1 << 20);
                ASSERT_EQ(
                    api_->Call("POST", "start-task", {{"taskType", "upload"}, {"taskId", uploadId}})
                        .error(),
                    0);
                ASSERT_TRUE(PollUntil(
                    [&] {
                        return Task("upload", uploadId).value("taskState").toInt() == kFinished;
                    },
                    seconds(60)));
                const QString packageId = Task("upload", uploadId).value("packageId").toString();
                const Answer download = api_->Call(
                    "POST", "task", {{"taskType", "download"}, {"pkgId", packageId}, {"start", 0}});
                ASSERT_EQ(download.error(), 0) << download.Describe();
                Silent();
                const Answer started =
                    api_->Call("POST", "start-task",
                               {{"taskType", "download"},
                                {"taskId", download.body.value("taskId").toString()}});
                ASSERT_EQ(started.error(), 0) << started.Describe();
                break;
            }
            default:
                break;
        }
        // The program's threads are now waiting on the server.
        std::this_thread::sleep_for(milliseconds(500));
    }

    // Ends the program the case's way; its exit status. asked_ is when the program was asked
    // (for the tray, once the menu's entry is clicked: finding the icon is the test's own time).
    int EndTheProgram() {
        const milliseconds limit = seconds(20);
        asked_ = std::chrono::steady_clock::now();
        switch (way()) {
            case WayOut::Sigterm:
                return run_->Stop(SIGTERM, limit);
            case WayOut::Sigint:
                return run_->Stop(SIGINT, limit);
            case WayOut::Sighup:
                return run_->Stop(SIGHUP, limit);
            case WayOut::SigtermThenSighup:
                run_->Signal(SIGTERM);
                return run_->Stop(SIGHUP, limit);
            case WayOut::TrayQuit: {
                XDisplay display;
                EXPECT_TRUE(QuitFromTrayMenu(display, "NorixAssist"));
                asked_ = std::chrono::steady_clock::now();
                return run_->Stop(0, limit);
            }
        }
        return -1;
    }

    std::chrono::steady_clock::time_point asked_;
    TempDir files_;
    std::unique_ptr<DesktopService> windowManager_;
    std::unique_ptr<DesktopService> tray_;
    std::unique_ptr<ProgramRun> run_;
    std::unique_ptr<LocalApi> api_;
    std::vector<std::future<Answer>> background_;
};

TEST_P(SilentServerExitTest, EndsWithZeroWithinTheExitLimitAndStartsAgain) {
    ASSERT_NO_FATAL_FAILURE(MakeSilence());
    EXPECT_EQ(EndTheProgram(), 0);
    ExpectEndedInTime(asked_, kExitBeforeRequestGivesUp);
    EXPECT_TRUE(TaskDatabaseIsWhole());

    run_->server().Signal(SIGCONT);
    EXPECT_NO_THROW(run_->StartAgain());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentServerExitTest,
    ::testing::Combine(::testing::Values(Silence::AtSignIn, Silence::SignedInIdle,
                                         Silence::PageRequestsWaiting, Silence::UploadUnderWay,
                                         Silence::DownloadUnderWay),
                       ::testing::Values(WayOut::Sigterm, WayOut::Sigint, WayOut::Sighup,
                                         WayOut::SigtermThenSighup, WayOut::TrayQuit)),
    [](const ::testing::TestParamInfo<std::tuple<Silence, WayOut>>& info) {
        return std::string(Name(std::get<0>(info.param))) + "_" + Name(std::get<1>(info.param));
    });

}  // namespace
}  // namespace nrx::test
