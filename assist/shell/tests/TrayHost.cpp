#include "TrayHost.h"

#include <csignal>
#include <stdexcept>

#include "XDisplay.h"

namespace nrx::test {
namespace {

const char kTraySelection[] = "_NET_SYSTEM_TRAY_S";

}  // namespace

TrayHost::TrayHost()
    : trayer_(std::make_unique<ChildProcess>(std::vector<std::string>{
          "/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
          "--height", "24", "--SetDockType", "true"})) {
    if (!XDisplay().WaitForSelection(kTraySelection, true)) {
        throw std::runtime_error("TrayHost: trayer did not take the tray");
    }
}

TrayHost::~TrayHost() {
    trayer_->Stop(SIGTERM);
    // The display drops the selection once it has seen trayer go.
    XDisplay().WaitForSelection(kTraySelection, false);
}

}  // namespace nrx::test
