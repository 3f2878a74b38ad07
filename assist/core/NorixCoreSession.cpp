// The user session: activation and close, keep-alive, watchdog, network state and the
// events kept for the web page. Until activation exists no session is ever open, so close
// and the slots have nothing to do.
#include "core/NorixCore.h"

int NorixCore::CloseActiveApp(int /*reason*/) {
    return CORE_OK;
}

void NorixCore::onHeartTimeout() {}

void NorixCore::onOnline() {}

void NorixCore::onOffline(int /*code*/) {}

void NorixCore::onIOOverload() {}

void NorixCore::onIOOverloadLifted() {}

void NorixCore::onPackageEvent(QString /*pkgID*/, QString /*projectID*/, int /*event*/,
                               int /*error*/) {}

void NorixCore::onTaskEvent(QString /*taskID*/, int /*paramint*/, int /*event*/, int /*error*/) {}
