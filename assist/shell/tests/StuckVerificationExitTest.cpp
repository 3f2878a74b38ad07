// NorixAssist with a download whose verification thread is stuck in a system call: the
// test's LD_PRELOAD library (nrx_stall_open) makes the open of a merged small file's member,
// which only the verification's unpacking makes, wait for a writer of a FIFO that never
// comes, as on a disk that does not answer. Sign-out and a new sign-in answer within 2 s,
// SIGTERM ends the program with 0 within the exit's limit, and once the disk answers again the
// program's next run verifies the download: every file byte-exact, nothing else left.
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "ExitLimit.h"
#include "FileBytes.h"
#include "Poll.h"
#include "ProgramLocalApi.h"
#include "StallOpenRun.h"
#include "TempDir.h"

namespace nrx::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Files below this travel merged; the stuck member's name sorts after the free one's, so
// the merged entry (named after its first member) does not carry the mark.
constexpr int kSmallFileUnit = 4096;
constexpr char kFreeMember[] = "a-free.txt";
constexpr char kStuckMember[] = "z-stall-on-open.txt";

TEST(StuckVerificationExitTest, SignOutSignInAndExitAnswerAndTheNextRunVerifiesTheDownload) {
    TempDir place;
    const std::string fifo = place.path() + "/release";
    const fs::path sources = fs::path(place.path()) / "sample";
    const fs::path downloads = fs::path(place.path()) / "downloads";
    fs::create_directories(sources);
    fs::create_directories(downloads);
    const std::string freeBytes = SeededBytes(600, 1);
    const std::string stuckBytes = SeededBytes(900, 2);
    ASSERT_TRUE(WriteFileBytes((sources / kFreeMember).string(), freeBytes));
    ASSERT_TRUE(WriteFileBytes((sources / kStuckMember).string(), stuckBytes));
    const std::unique_ptr<ProgramRun> run = StartWithStallingOpens("stall-on-open", fifo);
    LocalApi api(*run);
    ASSERT_EQ(api.SignIn().error(), 0);
    ASSERT_EQ(api.SetDownloadOptions(downloads.string(), kSmallFileUnit).error(), 0);
    const QString uploadId = api.SendFolder(sources.string(), "stuck verification");
    ASSERT_FALSE(uploadId.isEmpty());

    // From here the member's open waits in the system.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const QString downloadId = api.StartDownload(uploadId);
    ASSERT_FALSE(downloadId.isEmpty());
    ASSERT_TRUE(
        PollUntil([&] { return QFileInfo::exists(QString::fromStdString(fifo + ".waiting")); },
                  std::chrono::minutes(1)));

    const Answer signOut = api.Call("POST", "close-active");
    EXPECT_EQ(signOut.error(), 0);
    EXPECT_LT(signOut.took, kStuckLimit);
    // The next session verifies the file again and gets stuck in the same open.
    const Answer signIn = api.SignIn();
    EXPECT_EQ(signIn.error(), 0);
    EXPECT_LT(signIn.took, kStuckLimit);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run->Stop(SIGTERM, seconds(20)), 0);
    ExpectEndedInTime(start, kStuckLimit);
    EXPECT_TRUE(TaskDatabaseIsWhole());

    // The disk answers again.
    ReleaseStalledOpen(fifo);
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    run->StartAgain();
    ASSERT_EQ(api.SignIn().error(), 0);
    EXPECT_TRUE(api.WaitTaskState("download", downloadId, kTaskFinished));
    const fs::path folder = downloads / "sample";
    EXPECT_TRUE(SameBytes(ReadFileBytes((folder / kFreeMember).string()), freeBytes));
    EXPECT_TRUE(SameBytes(ReadFileBytes((folder / kStuckMember).string()), stuckBytes));
    EXPECT_EQ(EntryNames(folder.string()), (std::set<std::string>{kFreeMember, kStuckMember}))
        << "nothing else, no merged entry or partial file, is left";
    EXPECT_EQ(run->Stop(SIGTERM, seconds(20)), 0);
    EXPECT_TRUE(TaskDatabaseIsWhole());
}

}  // namespace
}  // namespace nrx::test
