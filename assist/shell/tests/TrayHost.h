// A system tray on the test's X display, as a desktop's panel provides one: it owns the
// selection by which programs find the tray ("_NET_SYSTEM_TRAY_S" and the screen number) and
// announces it, and docks nothing. Gone with the object.
#pragma once

struct xcb_connection_t;

namespace nrx::test {

class TrayHost {
public:
    // Throws std::runtime_error when the display cannot be reached or the selection is taken.
    TrayHost();
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

private:
    xcb_connection_t* connection_;
};

}  // namespace nrx::test
