#include "WindowManager.h"

#include <csignal>
#include <stdexcept>

#include "XDisplay.h"

namespace nrx::test {
namespace {

// The selection a window manager holds while it manages the screen.
const char kManagerSelection[] = "WM_S";

}  // namespace

WindowManager::WindowManager()
    : openbox_(std::make_unique<ChildProcess>(
          std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"})) {
    if (!XDisplay().WaitForSelection(kManagerSelection, true)) {
        throw std::runtime_error("WindowManager: openbox did not take the screen");
    }
}

WindowManager::~WindowManager() {
    openbox_->Stop(SIGTERM);
    XDisplay().WaitForSelection(kManagerSelection, false);
}

}  // namespace nrx::test
