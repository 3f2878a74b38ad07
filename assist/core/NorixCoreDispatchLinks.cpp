// What the settings tell the session's dispatchers and file-access context. No session
// holds them yet, so there is nobody to tell.
#include "core/NorixCore.h"

void NorixCore::DispatchStartAll(NRXDirection /*direction*/) {}

void NorixCore::DispatchStopAll(NRXDirection /*direction*/) {}

void NorixCore::DispatchSetConcurrency(NRXDirection /*direction*/, int /*count*/) {}

void NorixCore::DispatchSetDownloadDir(const QString& /*path*/) {}
