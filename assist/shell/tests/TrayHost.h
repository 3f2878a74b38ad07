// A system tray on the test's X display, as a desktop's panel provides one: trayer, which
// owns the selection by which programs find the tray and docks their icons. Gone with the
// object, and with it the selection.
#pragma once

#include <memory>

#include "ChildProcess.h"

namespace nrx::test {

class TrayHost {
public:
    // Throws std::runtime_error when the tray does not come up.
    TrayHost();
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

private:
    std::unique_ptr<ChildProcess> trayer_;
};

}  // namespace nrx::test
