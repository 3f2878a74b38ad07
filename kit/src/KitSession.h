// Ending a user session on a handle: the teardown that NRXC_CloseActiveApp, NRXC_Close
// and NRXC_SetServerInfo share.
#pragma once

#include "KitHandle.h"

namespace Norix {

// Clears the active flag and the notifier, drops the user session copy and both IO
// tables, and closes the library log stream. Answers whether a session was active.
bool EndUserSession(NRXHandle_t* handle);

}  // namespace Norix
