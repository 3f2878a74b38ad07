// NorixAssist downloads a package while a FIFO or a link (to a file outside the download
// folder) holds the name of a merged small file's member or of a plain file. The download
// ends with every file's data under the free "(n)" name, the FIFOs, links and the link's
// target left as they were; the page's keep-alive polls answer within 2 s all along,
// sign-out answers within 2 s and SIGTERM ends the program with 0 within the exit's limit.
#include <QJsonObject>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "ExitLimit.h"
#include "FileBytes.h"
#include "ProgramLocalApi.h"
#include "TempDir.h"

namespace nrx::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Files below this travel merged; the plain files are larger.
constexpr int kSmallFileUnit = 4096;

enum class Obstacle { Fifo, Link };

struct Taken {
    const char* name;      // the file's name in the package
    int bytes;             // below kSmallFileUnit: a merged member
    Obstacle obstacle;     // what holds the name at the destination
    const char* freeName;  // where its data lands
};

const Taken kTaken[] = {
    {"member-fifo.txt", 700, Obstacle::Fifo, "member-fifo(1).txt"},
    {"member-link.txt", 900, Obstacle::Link, "member-link(1).txt"},
    {"plain-fifo.bin", 40000, Obstacle::Fifo, "plain-fifo(1).bin"},
    {"plain-link.bin", 50000, Obstacle::Link, "plain-link(1).bin"},
};
// A member whose name is free, so the merged entry holds more than the taken ones.
constexpr char kFreeMember[] = "member-free.txt";

// Each file's own bytes: its name over and over.
std::string Bytes(const Taken& taken) {
    std::string bytes;
    while (bytes.size() < static_cast<size_t>(taken.bytes)) bytes += taken.name;
    return bytes;
}

// The page's keep-alive poll, every 100 ms on a thread of its own until `stop`: the slowest
// answer and the errors answered (-1: none came).
struct KeepAlivePolls {
    milliseconds slowest{};
    std::set<int> errors;
    int count = 0;
};

KeepAlivePolls PollKeepAlive(const LocalApi& api, const std::atomic<bool>& stop) {
    KeepAlivePolls polls;
    while (!stop) {
        const Answer answer = api.Call("POST", "keepalive", {}, "", seconds(10));
        polls.slowest = std::max(polls.slowest, answer.took);
        polls.errors.insert(answer.error());
        ++polls.count;
        std::this_thread::sleep_for(milliseconds(100));
    }
    return polls;
}

TEST(TakenNameDownloadTest, AFifoOrALinkAtADestinationIsLeftAloneAndTheProgramAnswersAndEnds) {
    TempDir place;
    const fs::path sources = fs::path(place.path()) / "sample";
    const fs::path downloads = fs::path(place.path()) / "downloads";
    const fs::path outside = fs::path(place.path()) / "outside.txt";
    fs::create_directories(sources);
    fs::create_directories(downloads / "sample");
    ASSERT_TRUE(WriteFileBytes(outside.string(), "outside the download folder"));
    ASSERT_TRUE(WriteFileBytes((sources / kFreeMember).string(), "free member"));
    for (const Taken& taken : kTaken)
        ASSERT_TRUE(WriteFileBytes((sources / taken.name).string(), Bytes(taken)));

    ProgramRun run;
    LocalApi api(run);
    ASSERT_EQ(api.SignIn().error(), 0);
    ASSERT_EQ(api.SetDownloadOptions(downloads.string(), kSmallFileUnit).error(), 0);
    const QString uploadId = api.SendFolder(sources.string(), "taken names");
    ASSERT_FALSE(uploadId.isEmpty());

    // The names are taken before the download begins.
    for (const Taken& taken : kTaken) {
        const fs::path at = downloads / "sample" / taken.name;
        if (taken.obstacle == Obstacle::Fifo) {
            ASSERT_EQ(mkfifo(at.c_str(), 0600), 0) << at;
        } else {
            fs::create_symlink(outside, at);
        }
    }

    std::atomic<bool> stopPolling{false};
    auto polls =
        std::async(std::launch::async, PollKeepAlive, std::cref(api), std::cref(stopPolling));
    const QString downloadId = api.StartDownload(uploadId);
    ASSERT_FALSE(downloadId.isEmpty());
    // Without an end the checks below still run: the program must answer and end anyway.
    EXPECT_TRUE(api.WaitTaskState("download", downloadId, kTaskFinished))
        << "the download did not end";
    stopPolling = true;
    const KeepAlivePolls seen = polls.get();
    EXPECT_GT(seen.count, 0);
    EXPECT_LT(seen.slowest, kStuckLimit);
    EXPECT_EQ(seen.errors, std::set<int>{0});

    const Answer signOut = api.Call("POST", "close-active");
    EXPECT_EQ(signOut.error(), 0);
    EXPECT_LT(signOut.took, kStuckLimit);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run.Stop(SIGTERM, seconds(20)), 0);
    ExpectEndedInTime(start, kStuckLimit);

    const fs::path folder = downloads / "sample";
    std::set<std::string> expected{kFreeMember};
    EXPECT_EQ(ReadFileBytes((folder / kFreeMember).string()), "free member");
    for (const Taken& taken : kTaken) {
        SCOPED_TRACE(taken.name);
        expected.insert({taken.name, taken.freeName});
        EXPECT_TRUE(SameBytes(ReadFileBytes((folder / taken.freeName).string()), Bytes(taken)));
        const fs::path at = folder / taken.name;
        if (taken.obstacle == Obstacle::Fifo) {
            EXPECT_EQ(fs::symlink_status(at).type(), fs::file_type::fifo);
        } else {
            std::error_code notALink;
            EXPECT_EQ(fs::symlink_status(at).type(), fs::file_type::symlink);
            EXPECT_EQ(fs::read_symlink(at, notALink), outside);
        }
    }
    EXPECT_EQ(EntryNames(folder.string()), expected) << "nothing else, no partial file, is left";
    EXPECT_EQ(ReadFileBytes(outside.string()), "outside the download folder");
    EXPECT_TRUE(TaskDatabaseIsWhole());
}

}  // namespace
}  // namespace nrx::test
