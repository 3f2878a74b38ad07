// NorixAssist ended while a transfer moves (the server answering, its rate held low so that
// the transfer is still under way), by a signal or by one during the page's sign-out: each
// way out ends the program with 0, its task database whole, and the next run finishes the
// transfer: every file received byte-exact, nothing else left in the download folder.
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "ExitLimit.h"
#include "FileBytes.h"
#include "Poll.h"
#include "ProgramLocalApi.h"
#include "TempDir.h"

namespace nrx::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Files below this travel merged.
constexpr int kSmallFileUnit = 4096;
constexpr size_t kLargeBytes = 12u << 20;
// 2 MB/s: the large file takes seconds, on any machine.
constexpr char kServerBitrate[] = "16000000";

enum class Moving { Download, Upload };
enum class WayOut { Sigterm, SigtermThenSighup, Sigint, SigtermDuringSignOut };

struct Case {
    Moving moving;
    WayOut way;
};

std::string Name(const Case& c) {
    const char* moving = c.moving == Moving::Download ? "Download" : "Upload";
    const char* way = c.way == WayOut::Sigterm             ? "Sigterm"
                      : c.way == WayOut::SigtermThenSighup ? "SigtermThenSighup"
                      : c.way == WayOut::Sigint            ? "Sigint"
                                                           : "SigtermDuringSignOut";
    return std::string(moving) + "_" + way;
}

class ExitDuringTransferTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        sources_ = fs::path(place_.path()) / "sample";
        downloads_ = fs::path(place_.path()) / "downloads";
        fs::create_directories(sources_);
        fs::create_directories(downloads_);
        files_ = {{"large.bin", SeededBytes(kLargeBytes, 1)},
                  {"small-a.txt", SeededBytes(700, 2)},
                  {"small-b.txt", SeededBytes(1500, 3)}};
        for (const auto& [name, bytes] : files_)
            ASSERT_TRUE(WriteFileBytes((sources_ / name).string(), bytes));
        ProgramStart start;
        start.serverArgs = {"--max-bitrate", kServerBitrate};
        run_ = std::make_unique<ProgramRun>(start);
        api_ = std::make_unique<LocalApi>(*run_);
        ASSERT_EQ(api_->SignIn().error(), 0);
        ASSERT_EQ(api_->SetDownloadOptions(downloads_.string(), kSmallFileUnit).error(), 0);
    }

    // True once the task has moved some bytes, and not all of them.
    bool UnderWay(const QString& type, const QString& id) const {
        const QJsonObject task = api_->Task(type, id);
        const double done = task.value("transfer").toObject().value("finishSize").toDouble();
        return done > 0 && task.value("taskState").toInt() != kTaskFinished;
    }

    // Ends the program the case's way; its exit status.
    int EndTheProgram() {
        const std::chrono::milliseconds limit = seconds(20);
        switch (GetParam().way) {
            case WayOut::Sigterm:
                return run_->Stop(SIGTERM, limit);
            case WayOut::SigtermThenSighup:
                run_->Signal(SIGTERM);
                return run_->Stop(SIGHUP, limit);
            case WayOut::Sigint:
                return run_->Stop(SIGINT, limit);
            case WayOut::SigtermDuringSignOut: {
                // The page's sign-out, which the exit may never let answer.
                const LocalApi* api = api_.get();
                signOut_ = std::async(std::launch::async,
                                      [api] { return api->Call("POST", "close-active"); });
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return run_->Stop(SIGTERM, limit);
            }
        }
        return -1;
    }

    // Ends the program the case's way once the task moves; the next run, signed in, goes on
    // with it (started again where the run did not resume it) until it finishes.
    void EndWhileUnderWayAndFinish(const QString& type, const QString& id) {
        ASSERT_TRUE(PollUntil([&] { return UnderWay(type, id); }, seconds(60)));
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(EndTheProgram(), 0);
        ExpectEndedInTime(asked, kExitBeforeRequestGivesUp);
        EXPECT_TRUE(TaskDatabaseIsWhole());
        run_->StartAgain();
        ASSERT_EQ(api_->SignIn().error(), 0);
        if (api_->Task(type, id).value("taskState").toInt() != kTaskFinished)
            api_->Call("POST", "start-task", {{"taskType", type}, {"taskId", id}});
        ASSERT_TRUE(api_->WaitTaskState(type, id, kTaskFinished, seconds(120)));
    }

    TempDir place_;
    fs::path sources_;
    fs::path downloads_;
    std::map<std::string, std::string> files_;
    std::unique_ptr<ProgramRun> run_;
    std::unique_ptr<LocalApi> api_;
    std::future<Answer> signOut_;
};

TEST_P(ExitDuringTransferTest, EndsWithZeroAndTheNextRunLandsEveryFileExact) {
    QString uploadId;
    if (GetParam().moving == Moving::Upload) {
        const Answer package =
            api_->Call("POST", "package",
                       {{"projectId", "project-1"},
                        {"title", "interrupted"},
                        {"folderNames", QJsonArray{QString::fromStdString(sources_.string())}},
                        {"new-task", 1}});
        ASSERT_EQ(package.error(), 0) << package.Describe();
        uploadId = package.body.value("taskId").toString();
        ASSERT_EQ(api_->Call("POST", "start-task", {{"taskType", "upload"}, {"taskId", uploadId}})
                      .error(),
                  0);
        ASSERT_NO_FATAL_FAILURE(EndWhileUnderWayAndFinish("upload", uploadId));
    } else {
        uploadId = api_->SendFolder(sources_.string(), "interrupted");
        ASSERT_FALSE(uploadId.isEmpty());
    }

    const QString downloadId = api_->StartDownload(uploadId);
    ASSERT_FALSE(downloadId.isEmpty());
    if (GetParam().moving == Moving::Download) {
        ASSERT_NO_FATAL_FAILURE(EndWhileUnderWayAndFinish("download", downloadId));
    } else {
        ASSERT_TRUE(api_->WaitTaskState("download", downloadId, kTaskFinished, seconds(120)));
    }

    const fs::path folder = downloads_ / "sample";
    std::set<std::string> names;
    for (const auto& [name, bytes] : files_) {
        names.insert(name);
        EXPECT_TRUE(SameBytes(ReadFileBytes((folder / name).string()), bytes)) << name;
    }
    EXPECT_EQ(EntryNames(folder.string()), names)
        << "nothing else, no merged entry or partial file, is left";
    EXPECT_EQ(run_->Stop(SIGTERM, seconds(20)), 0);
    EXPECT_TRUE(TaskDatabaseIsWhole());
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitDuringTransferTest,
                         ::testing::Values(Case{Moving::Download, WayOut::Sigterm},
                                           Case{Moving::Download, WayOut::SigtermThenSighup},
                                           Case{Moving::Download, WayOut::SigtermDuringSignOut},
                                           Case{Moving::Upload, WayOut::Sigint}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return Name(info.param);
                         });

}  // namespace
}  // namespace nrx::test
