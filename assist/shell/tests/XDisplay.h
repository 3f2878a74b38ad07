// The test's X display seen from outside the program, as a window manager or a panel sees
// it: selection owners and the window properties a window manager reads and writes.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nrx::test {

class XDisplay {
public:
    // Throws std::runtime_error when the display cannot be reached.
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // The owner of the screen's selection `prefix` followed by the screen number
    // ("_NET_SYSTEM_TRAY_S", "WM_S"); 0 when nobody owns it.
    xcb_window_t ScreenSelectionOwner(const std::string& prefix);
    // True once the selection has an owner (`owned`) or none (`!owned`); false when that took
    // longer than a safety net of 20 s.
    bool WaitForSelection(const std::string& prefix, bool owned);
    // True once the window manager took in a window that this shows and then destroys: from
    // then on it takes in what a program shows. (openbox holds its selection before that: a
    // window shown in between is never taken in, never shown.) False when that took longer
    // than a safety net of 20 s.
    bool WaitUntilWindowsAreManaged();
    // The window `window` is transient for (WM_TRANSIENT_FOR); 0 when none.
    xcb_window_t TransientFor(xcb_window_t window);
    // The state the window manager gave the window (WM_STATE): 1 normal, 3 iconic, 0 none.
    uint32_t WmState(xcb_window_t window);
    // True when `upper` is stacked above `lower` on the screen (their frames, where the
    // window manager framed them).
    bool IsAbove(xcb_window_t upper, xcb_window_t lower);
    // A shown window of the program `wmClass` (its WM_CLASS) no larger than `maxSide` on either
    // side, such as its icon docked in the tray; 0 when there is none.
    xcb_window_t ShownSmallWindow(const std::string& wmClass, int maxSide);
    // A shown window of the program `wmClass` at least `minSide` on both sides, such as its
    // login or main window; 0 when there is none.
    xcb_window_t ShownLargeWindow(const std::string& wmClass, int minSide);
    // The popup menu the program `wmClass` shows; 0 when none.
    xcb_window_t ShownMenu(const std::string& wmClass);
    // The width and height of `window`; 0 by 0 when it is gone.
    std::pair<int, int> Size(xcb_window_t window);
    // Shown windows of the program `wmClass`.
    std::vector<xcb_window_t> ShownWindowsOf(const std::string& wmClass);

private:
    xcb_atom_t Atom(const std::string& name);
    // The first 32-bit value of a property; 0 when the window has none.
    uint32_t Property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
    // The child of the root window that holds `window`.
    xcb_window_t TopLevel(xcb_window_t window);
    xcb_window_t Root();
    // Every window below `window`, parents before their children.
    std::vector<xcb_window_t> Below(xcb_window_t window);
    // The first of them whose sides are all within minSide to maxSide; 0 when none.
    xcb_window_t ShownWindowSized(const std::string& wmClass, int minSide, int maxSide);

    xcb_connection_t* connection_;
    int screen_ = 0;
};

}  // namespace nrx::test
