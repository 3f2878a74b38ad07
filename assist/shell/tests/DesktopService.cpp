#include "DesktopService.h"

#include <algorithm>
#include <csignal>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Poll.h"
#include "XDisplay.h"

namespace nrx::test {

std::unique_ptr<DesktopService> DesktopService::WindowManager() {
    // The selection a window manager holds while it manages the screen.
    std::unique_ptr<DesktopService> manager(
        new DesktopService({"/usr/bin/openbox", "--sm-disable"}, "WM_S"));
    // It takes its selection before it acts on windows: one shown in between is lost.
    if (!XDisplay().WaitUntilWindowsAreManaged()) {
        throw std::runtime_error("/usr/bin/openbox took in no window");
    }
    return manager;
}

std::unique_ptr<DesktopService> DesktopService::Tray() {
    return std::unique_ptr<DesktopService>(
        new DesktopService({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype",
                            "request", "--height", "24", "--SetDockType", "true"},
                           "_NET_SYSTEM_TRAY_S"));
}

DesktopService::DesktopService(const std::vector<std::string>& argv, const std::string& selection)
    : program_(argv), selection_(selection) {
    if (!XDisplay().WaitForSelection(selection_, true)) {
        throw std::runtime_error(argv[0] + " did not take " + selection_);
    }
}

DesktopService::~DesktopService() {
    program_.Stop(SIGTERM);
    // The display drops the selection once it has seen the program go.
    XDisplay().WaitForSelection(selection_, false);
}

namespace {

// True when xdotool carried the input out.
bool XdotoolDid(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"/usr/bin/xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return ChildProcess(command).Wait() == 0;
}

}  // namespace

void PointerInput(const std::vector<std::string>& arguments) {
    EXPECT_TRUE(XdotoolDid(arguments));
}

bool QuitFromTrayMenu(XDisplay& display, const std::string& wmClass) {
    const int iconSide = 32;
    // A program still busy starting (a sanitized build on two cores) can let a right click on
    // its icon pass without a menu, or show the menu only after the wait for it: click again
    // while none shows. The icon is looked up for each click: the tray can take it in under a
    // window of its own once it has been found, and the click then went to a window that was
    // gone.
    // A click made while a late menu is on its way can pick its entry (the menu opens with its
    // top left corner at the pointer, and its entry takes a right button's release too), so
    // the wait before another click is long, and each click is made above the rows of the ones
    // before: a sanitized program among a suite's starting web views took more than 5 s.
    xcb_window_t menu = XCB_NONE;
    for (int click = 0; click < 6 && menu == XCB_NONE; ++click) {
        xcb_window_t icon = XCB_NONE;
        if (!PollUntil([&] { return (icon = display.ShownSmallWindow(wmClass, iconSide)) != 0; },
                       std::chrono::seconds(30))) {
            ADD_FAILURE() << "no icon of " << wmClass << " shown in 30 s, after " << click
                          << " right clicks";
            return false;
        }
        if ((menu = display.ShownMenu(wmClass)) != 0) break;
        const int row = std::max(1, display.Size(icon).second - 3 - 4 * click);
        XdotoolDid({"mousemove", "--window", std::to_string(icon), "4", std::to_string(row),
                    "click", "3"});
        PollUntil([&] { return (menu = display.ShownMenu(wmClass)) != 0; },
                  std::chrono::seconds(20));
    }
    if (menu == XCB_NONE) {
        ADD_FAILURE() << "no menu of " << wmClass << " after 6 right clicks on its icon";
        return false;
    }
    // A click on a menu that is still being laid out (a busy machine) can miss its entry:
    // click again while the menu stays. A sanitized program among a suite's starting web
    // views can take many seconds to act on a click it did take.
    for (int click = 0; click < 3; ++click) {
        const auto [width, height] = display.Size(menu);
        PointerInput({"mousemove", "--window", std::to_string(menu), std::to_string(width / 2),
                      std::to_string(height / 2), "click", "1"});
        if (PollUntil([&] { return display.ShownMenu(wmClass) == 0; }, std::chrono::seconds(10)))
            return true;
    }
    ADD_FAILURE() << "the menu of " << wmClass << " stayed after 3 clicks on its entry";
    return false;
}

bool CheckUpdateFromHelpMenu(XDisplay& display, const std::string& wmClass) {
    // The login window or the main window, each at least this large, holds the menu bar.
    const int windowSide = 300;
    xcb_window_t window = XCB_NONE;
    if (!PollUntil([&] { return (window = display.ShownLargeWindow(wmClass, windowSide)) != 0; },
                   std::chrono::seconds(30))) {
        ADD_FAILURE() << "no window of " << wmClass << " shown in 30 s";
        return false;
    }
    // The bar's menus open one after the other from the first, each with its first entry
    // chosen; the keys go to the open menu, or to the bar while the first menu is empty.
    // Escape first closes whatever an earlier, missed attempt left open.
    return XdotoolDid({"key", "--delay", "100", "Escape", "Escape"}) &&
           XdotoolDid(
               {"mousemove", "--window", std::to_string(window), "12", "10", "click", "1"}) &&
           XdotoolDid({"key", "--delay", "100", "Right", "Right", "Down", "Down", "Return"});
}

}  // namespace nrx::test
