// A second start of NorixAssist by the same user: the running instance (here the test's own
// windows with the instance lock, as main sets them up) is asked to bring its window forward,
// also a minimised one, and the second start ends without a window, a tray icon or a local
// API of its own. Where no lock can be made, every start runs.
#include <QStandardPaths>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ChildProcess.h"
#include "ShellWindows.h"
#include "WebWait.h"
#include "XDisplay.h"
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
    int requests = 0;
    QObject::connect(&first, &SingleInstance::forwardRequested, [&] { ++requests; });
    XDisplay display;
    const auto state = [&] { return display.WmState(login_->winId()); };
    const uint32_t normal = 1;

    // Put away by the user: closed, or minimised (the window manager keeps it iconic).
    const std::function<void()> putAway[] = {[&] { login_->hide(); },
                                             [&] { login_->showMinimized(); }};
    for (const auto& away : putAway) {
        ASSERT_TRUE(WaitActive(login_));
        ASSERT_TRUE(WaitUntil([&] { return state() == normal; }));
        away();
        ASSERT_TRUE(WaitUntil([&] { return state() != normal; }));
        ChildProcess second({NRX_ASSIST_PROGRAM});
        // This process answers while its event loop runs.
        EXPECT_TRUE(WaitUntil([&] {
            return state() == normal && login_->isVisible() && !login_->isMinimized() &&
                   login_->windowHandle()->isExposed();
        }));
        std::string line;
        second.ReadLine(&line);
        EXPECT_EQ(line, "NorixAssist already runs for this user: its window was brought forward");
        EXPECT_EQ(second.Wait(), 0);
    }
    EXPECT_EQ(requests, 2);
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
