// NorixAssist with a page's request stuck in a system call: the package's file digest, a
// sign-in's task store, or a signed-in session's task store under a download's start, is read
// through an open that the test's LD_PRELOAD library (nrx_stall_open) holds, as on a disk that does
// not answer. The other requests are answered within 2 s, SIGTERM ends the program with 0 within
// the exit's limit (the local API's stop does not wait for the stuck request thread), its task
// database whole, and the program starts again at once. A sign-out meanwhile answers too, and
// leaves the session to the request: a sign-in is refused until the request is back, then
// works, and the download the request started lands whole. A sign-out while a sign-in is stuck
// so answers as well, and the sign-in, once back, does not sign in.
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonValue>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>

#include "CDataStruct.h"
#include "FileBytes.h"
#include "Poll.h"
#include "ProgramLocalApi.h"
#include "StallOpenRun.h"
#include "StuckLimits.h"
#include "TempDir.h"

namespace nrx::test {
namespace {

using std::chrono::seconds;

constexpr int kMd5 = 1;

TEST(StuckRequestExitTest, SigtermEndsTheProgramWhileAPageRequestIsStuckOnADisk) {
    TempDir place;
    const std::string fifo = place.path() + "/release";
    const std::string source = place.path() + "/stall-on-open.bin";
    ASSERT_TRUE(WriteFileBytes(source, SeededBytes(40000, 3)));
    const std::unique_ptr<ProgramRun> run = StartWithStallingOpens("stall-on-open", fifo);
    LocalApi api(*run);
    ASSERT_EQ(api.SignIn().error(), 0);
    // The package reads each file for its digest while the request waits.
    ASSERT_EQ(api.Call("POST", "options", {{"digestMethod", kMd5}}).error(), 0);

    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto package = std::async(std::launch::async, [&] {
        return api.Call("POST", "package",
                        {{"projectId", "project-1"},
                         {"title", "stuck request"},
                         {"fileNames", QJsonArray{QString::fromStdString(source)}},
                         {"new-task", 1}});
    });
    ASSERT_TRUE(
        PollUntil([&] { return QFileInfo::exists(QString::fromStdString(fifo + ".waiting")); },
                  std::chrono::minutes(1)));
    const Answer other = api.Call("GET", "options");
    EXPECT_EQ(other.error(), 0);
    EXPECT_LT(other.took, kStuckLimit);

    ExpectEndsAndStartsAgain(*run, api, fifo);
    EXPECT_EQ(package.get().error(), -1) << "the stuck request has no answer";
}

// The sign-in holds the session while its task store's open is stuck so: the exit leaves it.
TEST(StuckRequestExitTest, SigtermEndsTheProgramWhileASignInIsStuckOnItsStore) {
    TempDir place;
    const std::string fifo = place.path() + "/release";
    const std::unique_ptr<ProgramRun> run = StartWithStallingOpens("task_record.db", fifo);
    LocalApi api(*run);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto signIn = std::async(std::launch::async, [&] { return LocalApi(api).SignIn(); });
    ASSERT_TRUE(
        PollUntil([&] { return QFileInfo::exists(QString::fromStdString(fifo + ".waiting")); },
                  std::chrono::minutes(1)));

    ExpectEndsAndStartsAgain(*run, api, fifo);
    EXPECT_EQ(signIn.get().error(), -1) << "the stuck sign-in has no answer";
}

// A sign-out (with the key of the session before, which the page still holds) while the next
// sign-in is stuck so answers "stop pending" without waiting for it; once back, the sign-in
// ends what it made instead of signing in, and a sign-in after it works.
TEST(StuckRequestExitTest, ASignOutAnswersWhileASignInIsStuckOnItsStoreWhichThenDoesNotSignIn) {
    TempDir place;
    const std::string fifo = place.path() + "/release";
    const std::unique_ptr<ProgramRun> run = StartWithStallingOpens("task_record.db", fifo);
    LocalApi api(*run);
    ASSERT_EQ(api.SignIn().error(), 0);
    ASSERT_EQ(api.Call("POST", "close-active").error(), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto signIn = std::async(std::launch::async, [&] { return LocalApi(api).SignIn(); });
    ASSERT_TRUE(
        PollUntil([&] { return QFileInfo::exists(QString::fromStdString(fifo + ".waiting")); },
                  std::chrono::minutes(1)));

    const Answer signedOut = api.Call("POST", "close-active", {}, "", seconds(60));
    EXPECT_EQ(signedOut.error(), NRX_E_STOP_PENDING) << signedOut.Describe();
    EXPECT_LT(signedOut.took, kStuckLimit);

    ReleaseStalledOpen(fifo);
    EXPECT_EQ(unlink(fifo.c_str()), 0);
    const Answer back = signIn.get();
    EXPECT_EQ(back.error(), NRX_E_CANCELLED) << "signed in after the sign-out: " << back.Describe();
    const Answer again = api.SignIn();
    EXPECT_EQ(again.error(), 0) << again.Describe();
}

// A download's start holds the signed-in session while its task store's open is stuck so:
// the exit does not wait for the session, which it leaves to the request.
TEST(StuckRequestExitTest, SigtermEndsTheProgramWhileARequestIsStuckOnTheSessionsStore) {
    TempDir place;
    const std::string fifo = place.path() + "/release";
    const std::string sources = place.path() + "/sample";
    ASSERT_EQ(mkdir(sources.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFileBytes(sources + "/data.bin", SeededBytes(40000, 5)));
    const std::unique_ptr<ProgramRun> run = StartWithStallingOpens("task_record.db", fifo);
    LocalApi api(*run);
    ASSERT_EQ(api.SignIn().error(), 0);
    ASSERT_EQ(api.SetDownloadOptions(place.path() + "/downloads", 4096).error(), 0);
    const QString uploadId = api.SendFolder(sources, "stuck store");
    ASSERT_FALSE(uploadId.isEmpty());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto download =
        std::async(std::launch::async, [&] { return LocalApi(api).StartDownload(uploadId); });
    ASSERT_TRUE(
        PollUntil([&] { return QFileInfo::exists(QString::fromStdString(fifo + ".waiting")); },
                  std::chrono::minutes(1)));

    ExpectEndsAndStartsAgain(*run, api, fifo);
    EXPECT_TRUE(download.get().isEmpty()) << "the stuck request has no answer";
}

// Signed in, then signed out while a download's start holds the session, its task store's open
// stuck so: the sign-out answers, leaving the session to the request.
class SignedOutOnAStuckStore {
public:
    SignedOutOnAStuckStore()
        : fifo(place_.path() + "/release"),
          downloads(place_.path() + "/downloads"),
          bytes(SeededBytes(300000, 6)),
          run(StartWithStallingOpens("task_record.db", fifo)),
          api(*run) {}

    // False with a failure recorded when the start did not reach the stall.
    bool SignOutWhileStuck() {
        const std::string sources = place_.path() + "/sample";
        EXPECT_EQ(mkdir(sources.c_str(), 0700), 0);
        EXPECT_TRUE(WriteFileBytes(sources + "/data.bin", bytes));
        EXPECT_EQ(api.SignIn().error(), 0);
        EXPECT_EQ(api.SetDownloadOptions(downloads, 4096).error(), 0);
        const QString uploadId = api.SendFolder(sources, "stuck store");
        EXPECT_FALSE(uploadId.isEmpty());
        const QJsonValue packageId = api.Task("upload", uploadId).value("packageId");
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        download = std::async(std::launch::async, [this, packageId] {
            return LocalApi(api).Call(
                "POST", "task", {{"taskType", "download"}, {"pkgId", packageId}, {"start", 1}});
        });
        const bool stuck =
            PollUntil([&] { return QFileInfo::exists(QString::fromStdString(fifo + ".waiting")); },
                      std::chrono::minutes(1));
        EXPECT_TRUE(stuck);
        const Answer signedOut = api.Call("POST", "close-active", {}, "", seconds(60));
        EXPECT_EQ(signedOut.error(), NRX_E_STOP_PENDING) << signedOut.Describe();
        EXPECT_LT(signedOut.took, kStuckLimit);
        return !uploadId.isEmpty() && stuck;
    }

private:
    TempDir place_;

public:
    const std::string fifo;
    const std::string downloads;
    const std::string bytes;
    const std::unique_ptr<ProgramRun> run;
    LocalApi api;
    std::future<Answer> download;  // the download's start, stuck
};

// A sign-in is refused while the request is out; once it is back, the same process signs in
// and the download the request started lands whole.
TEST(StuckRequestExitTest, ASignOutLeavesTheSessionToARequestStuckOnItsStoreUntilItIsBack) {
    SignedOutOnAStuckStore stuck;
    ASSERT_TRUE(stuck.SignOutWhileStuck());
    LocalApi& api = stuck.api;
    const Answer refused = api.SignIn();
    EXPECT_EQ(refused.error(), NRX_E_STOP_PENDING) << refused.Describe();
    EXPECT_LT(refused.took, kStuckLimit);

    ReleaseStalledOpen(stuck.fifo);
    EXPECT_EQ(unlink(stuck.fifo.c_str()), 0);
    // The request, back, finishes on the session it holds.
    const Answer back = stuck.download.get();
    ASSERT_EQ(back.error(), 0) << back.Describe();
    const QString downloadId = back.body.value("taskId").toString();
    EXPECT_TRUE(PollUntil([&] { return api.SignIn().error() == 0; }, std::chrono::minutes(1)));
    api.Call("POST", "start-task", {{"taskType", "download"}, {"taskId", downloadId}});
    EXPECT_TRUE(api.WaitTaskState("download", downloadId, kTaskFinished, seconds(120)));
    EXPECT_TRUE(SameBytes(ReadFileBytes(stuck.downloads + "/sample/data.bin"), stuck.bytes));
    EXPECT_EQ(stuck.run->Stop(SIGTERM, seconds(60)), 0);
}

// The exit does not wait for the session a sign-out left to the request either.
TEST(StuckRequestExitTest, SigtermEndsTheProgramSignedOutWhileARequestIsStuckOnItsStore) {
    SignedOutOnAStuckStore stuck;
    ASSERT_TRUE(stuck.SignOutWhileStuck());
    ExpectEndsAndStartsAgain(*stuck.run, stuck.api, stuck.fifo);
    EXPECT_EQ(stuck.download.get().error(), -1) << "the stuck request has no answer";
}

}  // namespace
}  // namespace nrx::test
