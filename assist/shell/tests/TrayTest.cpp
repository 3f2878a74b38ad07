// The tray icon: its exit entry ends the program the way the system's quit request does (the
// event loop ends, the update worker's thread and the local API server stop, the port is free
// again); a click brings the right window to the front; other clicks do nothing. The same
// exit path ends the program when the session ends or a signal comes, and when a window is
// closed on a desktop without a tray.
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "DevServerProcess.h"
#include "ShellWindows.h"
#include "WebWait.h"
#include "XDisplay.h"
#include "resource/CText.h"
#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"
#include "shell/CMiniTray.h"
#include "shell/CThread.h"
#include "shell/ExitSignals.h"

namespace nrx::test {
namespace {

// The names of this process's threads, but Qt's network bearer thread, which the first
// network request starts and the application object ends.
std::string Threads() {
    QStringList names;
    for (const QString& id : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm("/proc/self/task/" + id + "/comm");
        if (comm.open(QIODevice::ReadOnly)) names << QString::fromUtf8(comm.readAll().trimmed());
    }
    names.removeAll("Qt bearer threa");
    names.sort();
    return names.join(',').toStdString();
}

// Once the application was asked to quit, every new event loop returns at once, so this waits
// by polling: true when `condition` held within `timeoutMs`.
bool PollUntil(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.hasExpired(timeoutMs)) return false;
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    return true;
}

// Qt's log lines while a test runs.
QStringList* g_log = nullptr;

void KeepLog(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (g_log) *g_log << message;
}

class TrayTest : public ShellWindows {
protected:
    TrayTest() {
        g_log = &log_;
        previousHandler_ = qInstallMessageHandler(KeepLog);
    }
    ~TrayTest() override {
        qInstallMessageHandler(previousHandler_);
        g_log = nullptr;
    }

    // Runs `act` inside an event loop: true when the exit path ended the loop. Otherwise
    // the loop ends once the events `act` queued were handled (the exit path, which takes
    // the tray icon away, would have run by then).
    bool EndsTheProgram(const std::function<void()>& act) {
        QEventLoop program;
        QTimer::singleShot(0, &program, [&] {
            act();
            const auto handled = [&] {
                if (main_->tray()) program.exit(1);
            };
            QMetaObject::invokeMethod(&program, handled, Qt::QueuedConnection);
        });
        return program.exec() == 0;
    }

    // What the exit path leaves: no tray icon, the local API's port free again.
    void ExpectEnded() {
        EXPECT_EQ(main_->tray(), nullptr);
        EXPECT_TRUE(PortFree(apiPort_));
    }

    QStringList log_;
    QtMessageHandler previousHandler_ = nullptr;
};

TEST_F(TrayTest, ExitEntryEndsTheProgramCleanly) {
    // No answer comes from this update server; the request is still in flight at the exit.
    qputenv("NORIX_UPDATE_SERVER", "https://127.0.0.1:1");
    Start({}, 1);
    EXPECT_EQ(main_->tray()->exitAction()->text(), "退出");
    EXPECT_EQ(main_->tray()->toolTip(), "QUIB Enterprise 3.0");
    const std::string threadsBefore = Threads();
    StartCore();
    EXPECT_FALSE(PortFree(apiPort_));
    main_->slot_checkupdate(false);
    QThread* worker = main_->updateWorker()->workerThread();
    ASSERT_TRUE(WaitUntil([&] { return worker->isRunning(); }));

    QEventLoop program;
    bool ended = false;
    QTimer::singleShot(0, &program, [&] { main_->tray()->exitAction()->trigger(); });
    QTimer::singleShot(kWebTimeoutMs, &program, [&] { program.exit(1); });
    ended = program.exec() == 0;
    EXPECT_TRUE(ended);
    EXPECT_EQ(main_->tray(), nullptr);
    EXPECT_TRUE(worker->isFinished());
    EXPECT_TRUE(PortFree(apiPort_));
    // As main does once the event loop has ended.
    main_->handle_deleteNorixCore();
    // A finished QThread's system thread leaves a moment after the wait for it returns.
    EXPECT_TRUE(PollUntil([&] { return Threads() == threadsBefore; }, 5000))
        << Threads() << "\nbefore: " << threadsBefore;
}

// The menu the icon's right click opens runs until the user picks in it: picking Quit by
// keyboard there ends the program while that run is still on the stack.
TEST_F(TrayTest, QuitPickedInTheIconsMenuEndsTheProgram) {
    Start({}, 0);
    StartCore();
    QPointer<QMenu> menu;
    bool picked = false;
    QTimer pick;
    QObject::connect(&pick, &QTimer::timeout, [&] {
        menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible()) return;
        pick.stop();
        picked = true;
        EXPECT_EQ(menu->actions(), QList<QAction*>{main_->tray()->exitAction()});
        for (int key : {Qt::Key_Down, Qt::Key_Return}) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QCoreApplication::sendEvent(menu, &press);
        }
    });
    pick.start(5);
    // On a loaded machine the menu was once closed before it could be picked in (its run
    // ended within the first timer step): the click is then made again, as a user would.
    EXPECT_TRUE(EndsTheProgram([&] {
        for (int click = 0; click < 3 && !picked && main_->tray(); ++click)
            main_->tray()->slot_activatedSysTrayIcon(QSystemTrayIcon::Context);
    }));
    ExpectEnded();
    EXPECT_FALSE(menu.isNull()) << "the menu was still in use";
    // Once its run is over, the icon and its menu go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(menu.isNull());
}

// A window the user minimised comes back at a click on the icon: the window manager shows it
// again, whichever window stands for the state.
TEST_F(TrayTest, ClickBringsAMinimisedWindowBack) {
    DevServerProcess server;
    Start({{"dev", QString::fromStdString(server.BaseUrl()), false}});
    XDisplay display;
    const uint32_t normal = 1;
    const uint32_t iconic = 3;
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected);
        if (connected) {
            login_->continueButton()->click();
            ASSERT_TRUE(WaitConnected());
        }
        QWidget* window = connected ? static_cast<QWidget*>(main_) : login_;
        const auto state = [&] { return display.WmState(window->winId()); };
        ASSERT_TRUE(WaitActive(window));
        ASSERT_TRUE(WaitUntil([&] { return state() == normal; }));
        window->showMinimized();
        ASSERT_TRUE(WaitUntil([&] { return state() == iconic; }));
        main_->tray()->slot_activatedSysTrayIcon(QSystemTrayIcon::Trigger);
        EXPECT_TRUE(WaitUntil([&] {
            return state() == normal && !window->isMinimized() &&
                   window->windowHandle()->isExposed();
        }));
    }
    EXPECT_TRUE(main_->isMaximized());
}

TEST_F(TrayTest, ClickBringsTheShownServerBackOtherClicksDoNothing) {
    DevServerProcess server;
    Start({{"dev", QString::fromStdString(server.BaseUrl()), true}});
    ASSERT_TRUE(WaitConnected());
    main_->close();
    for (auto reason :
         {QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Unknown}) {
        main_->tray()->slot_activatedSysTrayIcon(reason);
        EXPECT_FALSE(main_->isVisible());
    }
    main_->tray()->slot_activatedSysTrayIcon(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(main_->isVisible());
    EXPECT_FALSE(login_->isVisible());
    EXPECT_EQ(main_->tray()->exitAction()->text(), "Quit");
}

TEST_F(TrayTest, WithoutATrayClosingAWindowEndsTheProgram) {
    RemoveTray();
    Start({}, 0);
    StartCore();
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    ASSERT_FALSE(PortFree(apiPort_));
    SaveScreenshot(login_, "no-tray-login-before-close");
    EXPECT_TRUE(EndsTheProgram([&] { login_->close(); }));
    ExpectEnded();
    EXPECT_EQ(log_.filter("No system tray").size(), 1) << log_.join('\n').toStdString();
}

TEST_F(TrayTest, WithoutATrayClosingTheServerWindowEndsTheProgram) {
    RemoveTray();
    DevServerProcess server;
    Start({{"dev", QString::fromStdString(server.BaseUrl()), true}});
    StartCore();
    ASSERT_TRUE(WaitConnected());
    EXPECT_TRUE(EndsTheProgram([&] { main_->close(); }));
    ExpectEnded();
    EXPECT_EQ(main_->browserView(), nullptr);
}

TEST_F(TrayTest, WithATrayClosingWindowsKeepsTheProgram) {
    Start({}, 0);
    StartCore();
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    ASSERT_TRUE(WaitActive(login_));
    EXPECT_FALSE(EndsTheProgram([&] { login_->close(); }));
    EXPECT_FALSE(EndsTheProgram([&] { main_->close(); }));
    EXPECT_FALSE(login_->isVisible());
    EXPECT_NE(main_->tray(), nullptr);
    EXPECT_FALSE(PortFree(apiPort_));
    EXPECT_TRUE(log_.filter("No system tray").isEmpty());
}

struct OutsideEnd {
    const char* name;
    std::function<void()> send;
    const char* logged;
};

void PrintTo(const OutsideEnd& end, std::ostream* out) {
    *out << end.name;
}

class OutsideEndTest : public TrayTest, public ::testing::WithParamInterface<OutsideEnd> {};

// The signals a desktop session or a user sends, and the session manager's last message.
const OutsideEnd kOutsideEnds[] = {
    {"SIGTERM", [] { raise(SIGTERM); }, "Signal 15 received"},
    {"SIGINT", [] { raise(SIGINT); }, "Signal 2 received"},
    {"SIGHUP", [] { raise(SIGHUP); }, "Signal 1 received"},
    {"SessionEnd",
     [] {
         QEvent quit(QEvent::Quit);
         QCoreApplication::sendEvent(qApp, &quit);
     },
     "The desktop session ends"},
};

TEST_P(OutsideEndTest, EndsTheProgramThroughTheExitPath) {
    Start({}, 0);
    StartCore();
    ExitSignals exitSignals;
    QObject::connect(&exitSignals, &ExitSignals::received, main_, &CMainWindow::slot_exitOnSignal);
    ASSERT_FALSE(PortFree(apiPort_));
    EXPECT_TRUE(EndsTheProgram(GetParam().send));
    ExpectEnded();
    EXPECT_EQ(log_.filter(GetParam().logged).size(), 1) << log_.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Ends, OutsideEndTest, ::testing::ValuesIn(kOutsideEnds),
                         [](const ::testing::TestParamInfo<OutsideEnd>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace nrx::test
