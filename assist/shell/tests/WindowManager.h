// A window manager on the test's X display, as on a desktop: openbox, which frames the
// windows, keeps dialogs above the windows they belong to, minimises and restores. Gone with
// the object.
#pragma once

#include <memory>

#include "ChildProcess.h"

namespace nrx::test {

class WindowManager {
public:
    // Throws std::runtime_error when the window manager does not come up.
    WindowManager();
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

private:
    std::unique_ptr<ChildProcess> openbox_;
};

}  // namespace nrx::test
