// A second start of NorixAssist by the same user: the running instance (here the test's own
// windows with the instance lock, as main sets them up) is asked to bring its window forward,
// and the second start ends without a window, a tray icon or a local API of its own. Where no
// lock can be made, every start runs.
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <string>

#include "ChildProcess.h"
#include "ShellWindows.h"
#include "WebWait.h"
#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"
#include "shell/SingleInstance.h"

namespace nrx::test {
namespace {

QString RuntimeFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

using SecondStartTest = ShellWindows;

TEST_F(SecondStartTest, SecondStartBringsTheFirstForwardAndEnds) {
    SingleInstance first(RuntimeFolder());
    ASSERT_TRUE(first.claim());
    Start({});
    QObject::connect(&first, &SingleInstance::forwardRequested, main_,
                     &CMainWindow::slot_bringToFront);
    login_->hide();
    int requests = 0;
    QObject::connect(&first, &SingleInstance::forwardRequested, [&] { ++requests; });

    ChildProcess second({NRX_ASSIST_PROGRAM});
    // This process answers while its event loop runs.
    ASSERT_TRUE(WaitUntil([&] { return login_->isVisible(); }));
    std::string line;
    second.ReadLine(&line);
    EXPECT_EQ(line, "NorixAssist already runs for this user: its window was brought forward");
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(requests, 1);
    SaveScreenshot(login_, "second-start-login-forward");

    // A second instance of the lock in this process is refused as well.
    SingleInstance another(RuntimeFolder());
    EXPECT_FALSE(another.claim());
}

TEST(SingleInstanceTest, WithoutAFolderForTheLockEveryStartRuns) {
    const QString missing = RuntimeFolder() + "/no-such-folder";
    SingleInstance first(missing);
    SingleInstance second(missing);
    EXPECT_TRUE(first.claim());
    EXPECT_TRUE(second.claim());
}

}  // namespace
}  // namespace nrx::test
