// The user session of a handle: activation or login builds its parts in a fixed order,
// deactivation or logout tears them down in another. NRXC_ActiveApp, NRXC_Login,
// NRXC_CloseActiveApp, NRXC_Logout and NRXC_RegistUsrDB live in KitSession.cpp; NRXC_Close
// and NRXC_SetServerInfo end the session through EndUserSession.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/KitHandle.h"

namespace Norix {

enum class SessionEnd {
    Deactivate,  // deactivation request; the notifier is cleared
    Logout,      // logout request; the notifier stays registered
};

// What becomes of the library log file set with the option when a session ends.
enum class LogFile {
    Drop,  // the stream is closed and the name forgotten
    Keep,  // a session is about to begin: its log goes where the caller asked
};

// Clears the active flag, stops the threads that raise events, sends the deactivation or
// logout request when a session was active (its outcome does not matter), then deletes
// the remaining parts, the user session copy and both IO tables, and drops or keeps the
// library log file. Called from one thread at a time, never during a transfer command.
// Transfer threads get a bounded time to end, both directions' side by side (kStopWait, cut
// to `endBy`); those that did not (stuck in a system call) are left behind with what they
// still use (engine, pool, file records, IO tables), and the answer is false. The session's
// other threads end or are left by the same time; the end request to the server takes at
// most kSessionEndSeconds more.
bool EndUserSession(
    NRXHandle_t* handle, SessionEnd how, LogFile log = LogFile::Drop,
    std::chrono::steady_clock::time_point endBy = std::chrono::steady_clock::time_point::max());

// A closed handle whose session left transfer threads behind: they still name it, so it
// stays allocated with their other parts.
void KeepForLeftBehind(NRXHandle_t* handle);
// What a session's end leaves behind for threads that did not end is freed at a later end
// (or close) once those threads have all ended. The ends whose parts are still kept.
size_t LeftBehindCount();

}  // namespace Norix
