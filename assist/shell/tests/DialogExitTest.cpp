// Every way out ends the program while a dialog waits for the user: the file dialog the page
// asked for (the core's answer to it still on the stack), About, the device code, the update
// check's answer and a question of the local API. The way out is taken while the dialog
// shows, from inside its own run; every event loop ends with 0, and once they have, the core
// goes as main has it, all within 5 s of the way out.
#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QMenu>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <string>

#include "DesktopService.h"
#include "ShellWindows.h"
#include "StuckLimits.h"
#include "WebWait.h"
#include "core/NorixCore.h"
#include "httpd/NorixHttpd.h"
#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"
#include "shell/CMiniTray.h"
#include "shell/CServerApproval.h"
#include "shell/ExitSignals.h"

namespace nrx::test {
namespace {

struct ExitCase {
    const char* dialog;
    const char* way;
};

void PrintTo(const ExitCase& exit, std::ostream* out) {
    *out << exit.dialog << " " << exit.way;
}

// The dialog of `className` the user sees, or null.
QWidget* ShownDialog(const char* className) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->inherits(className) && widget->isVisible() && widget->windowHandle() &&
            widget->windowHandle()->isExposed()) {
            return widget;
        }
    }
    return nullptr;
}

std::string Centre(int from, int length) {
    return std::to_string(from + length / 2);
}

void ClickCentre(const QRect& area, const char* button) {
    PointerInput({"mousemove", Centre(area.left(), area.width()), Centre(area.top(), area.height()),
                  "click", button});
}

class DialogExitTest : public ShellWindows, public ::testing::WithParamInterface<ExitCase> {
protected:
    struct Dialog {
        const char* className;
        std::function<void(DialogExitTest&)> open;
    };
    struct WayOut {
        bool tray;
        std::function<void(DialogExitTest&)> take;
    };

    static const std::map<std::string, Dialog> kDialogs;
    static const std::map<std::string, WayOut> kWays;

    // The user's right click on the icon in the tray, then a click on Quit, its menu's one
    // entry, once the menu shows.
    void QuitFromTheTray() {
        QObject::connect(&pickQuit_, &QTimer::timeout, [this] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || !menu->windowHandle() || !menu->windowHandle()->isExposed()) return;
            pickQuit_.stop();
            ClickCentre(menu->geometry(), "1");
        });
        pickQuit_.start(10);
        ClickCentre(main_->tray()->geometry(), "3");
    }

    CServerApproval approval_{nullptr};
    QTimer pickQuit_;
};

const std::map<std::string, DialogExitTest::Dialog> DialogExitTest::kDialogs = {
    {"Chooser", {"QFileDialog", [](DialogExitTest&) { emit g_pNorixCore->request_selectFiles(); }}},
    {"About", {"CAboutUI", [](DialogExitTest& t) { t.main_->slot_aboutUI(); }}},
    {"DeviceCode", {"CMachineCodeUI", [](DialogExitTest& t) { t.main_->slot_machineCode(); }}},
    {"UpdateCheck",
     {"CCheckUpdateUI", [](DialogExitTest& t) { t.main_->slot_checkupdate(false); }}},
    {"Question",
     {"QMessageBox",
      [](DialogExitTest& t) {
          t.approval_.AskAllowServer(1, "https://web.invalid", [](bool) { return false; });
      }}},
};

const std::map<std::string, DialogExitTest::WayOut> DialogExitTest::kWays = {
    {"SIGTERM", {true, [](DialogExitTest&) { raise(SIGTERM); }}},
    {"SIGINT", {true, [](DialogExitTest&) { raise(SIGINT); }}},
    {"SessionEnd",
     {true,
      [](DialogExitTest&) {
          QEvent quit(QEvent::Quit);
          QCoreApplication::sendEvent(qApp, &quit);
      }}},
    {"TrayQuit", {true, [](DialogExitTest& t) { t.QuitFromTheTray(); }}},
    // The window the dialog belongs to closed on a desktop without a tray.
    {"CloseWithoutTray", {false, [](DialogExitTest& t) { t.main_->dialogWindow()->close(); }}},
};

// Each dialog with a signal and the tray's Quit; the other ways out, which share the exit path
// with those, with the file dialog, whose caller uses the core once it returns.
const ExitCase kCases[] = {
    {"Chooser", "SIGTERM"},     {"Chooser", "SIGINT"},           {"Chooser", "SessionEnd"},
    {"Chooser", "TrayQuit"},    {"Chooser", "CloseWithoutTray"}, {"About", "SIGTERM"},
    {"About", "TrayQuit"},      {"DeviceCode", "SIGTERM"},       {"DeviceCode", "TrayQuit"},
    {"UpdateCheck", "SIGTERM"}, {"UpdateCheck", "TrayQuit"},     {"Question", "SIGTERM"},
    {"Question", "TrayQuit"},
};

TEST_P(DialogExitTest, EndsTheProgramWithZero) {
    const Dialog& dialog = kDialogs.at(GetParam().dialog);
    const WayOut& way = kWays.at(GetParam().way);
    if (!way.tray) RemoveTray();
    // Refused at once: the check's window shows its failure.
    qputenv("NORIX_UPDATE_SERVER", "https://127.0.0.1:1");
    Start({}, 0);
    StartCore();
    ExitSignals exitSignals;
    QObject::connect(&exitSignals, &ExitSignals::received, main_, &CMainWindow::slot_exitOnSignal);
    ASSERT_TRUE(WaitActive(login_));
    if (way.tray) {
        ASSERT_TRUE(WaitUntil([&] { return !main_->tray()->geometry().isEmpty(); }));
    }

    QEventLoop program;
    bool taken = false;
    std::chrono::steady_clock::time_point takenAt;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (taken || !ShownDialog(dialog.className)) return;
        taken = true;
        takenAt = std::chrono::steady_clock::now();
        way.take(*this);
    });
    watch.start(10);
    // A way out that does not end the program: what is open closes, and the run ends with 1.
    QTimer::singleShot(kWebTimeoutMs, &program, [&] {
        if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(widget)) widget->close();
        }
        program.exit(1);
    });
    QTimer::singleShot(0, &program, [&] { dialog.open(*this); });
    const int result = program.exec();
    main_->handle_deleteNorixCore();
    const auto took = std::chrono::steady_clock::now() - takenAt;

    ASSERT_TRUE(taken) << "the dialog never showed";
    EXPECT_EQ(result, 0);
    EXPECT_LT(took, kStuckLimit);
    EXPECT_EQ(main_->tray(), nullptr);
    EXPECT_TRUE(PortFree(apiPort_));
}

INSTANTIATE_TEST_SUITE_P(Ends, DialogExitTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                             return std::string(info.param.dialog) + "_" + info.param.way;
                         });

}  // namespace
}  // namespace nrx::test
