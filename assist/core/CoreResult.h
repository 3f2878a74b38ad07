// Result codes of the core's public operations; kit codes pass through unchanged.
#pragma once

enum CoreResult {
    CORE_OK = 0,
    CORE_NOT_ACTIVE = 1,    // no user session is active
    CORE_OUT_OF_RANGE = 2,  // a setting value outside its range; nothing changed
    CORE_PART_MISSING = 7,  // the session lacks its store, a dispatcher, the cache or the watcher
    CORE_KEY_MISMATCH = 9,  // the active key does not match
    CORE_NETWORK_OUT = 13,  // the server cannot be reached (network-out flag)
    CORE_KICKED = 15,       // no session: the server ended the last one
    CORE_SELECTING = 16,    // a file or folder dialog is already open
    CORE_OTHER_USER = 18,   // another user's session is active
    CORE_USER_CLOSED = 19,  // closed from the desktop since the last keep-alive
};
