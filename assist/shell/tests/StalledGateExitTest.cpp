// NorixAssist with a transfer gate on a disk that stops answering: every open below the gate's
// folder is held in the system by the test's LD_PRELOAD library (nrx_stall_open), so the
// synchroniser's next look at the gate, and the controller's load of it at the next sign-in,
// wait there for ever. Sign-out and sign-in answer; SIGTERM ends the program with 0 within
// the exit's limit, the stuck threads left to end with it; the program starts again at once.
#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "FileBytes.h"
#include "Poll.h"
#include "ProgramLocalApi.h"
#include "StallOpenRun.h"
#include "StuckLimits.h"
#include "TempDir.h"

namespace nrx::test {
namespace {

using std::chrono::seconds;

TEST(StalledGateExitTest, SignOutSignInAndSigtermEndInTimeWhileGateThreadsAreStuckOnTheDisk) {
    TempDir place;
    const std::string fifo = place.path() + "/release";
    const QString gate = QString::fromStdString(place.path()) + "/stalled-gate";
    ASSERT_TRUE(QDir().mkpath(gate));
    const std::unique_ptr<ProgramRun> run = StartWithStallingOpens("stalled-gate", fifo);
    LocalApi api(*run);
    ASSERT_EQ(api.SignIn().error(), 0);
    // The gates load on their own thread after the sign-in.
    ASSERT_TRUE(PollUntil([&] { return api.Call("GET", "tg-list").error() == 0; },
                          std::chrono::seconds(20)));
    const Answer created = api.Call("POST", "tg",
                                    {{"tgPath", gate},
                                     {"tgName", "stalled"},
                                     {"ownerID", ProgramRun::SignedInUserId()},
                                     {"projectID", "project-1"},
                                     {"start", 1}});
    ASSERT_EQ(created.error(), 0) << created.Describe();

    // The disk stops answering; a file dropped in sends the synchroniser to look.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(WriteFileBytes(gate.toStdString() + "/dropped.bin", SeededBytes(1000, 5)));
    ASSERT_TRUE(
        PollUntil([&] { return QFileInfo::exists(QString::fromStdString(fifo + ".waiting")); },
                  std::chrono::minutes(1)));

    const Answer signedOut = api.Call("POST", "close-active");
    EXPECT_EQ(signedOut.error(), 0) << signedOut.Describe();
    EXPECT_LT(signedOut.took, kStuckLimit);
    // The new session's gate engine loads the gate from its stalled folder.
    EXPECT_EQ(api.SignIn().error(), 0);

    ExpectEndsAndStartsAgain(*run, api, fifo);
}

}  // namespace
}  // namespace nrx::test
