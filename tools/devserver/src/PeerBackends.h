// What hosting a protocol peer differs in between the two zelt backends, including what the
// zelt_ calls do not answer and is read from the backend's own objects: the bound port,
// which way a transfer moves data, and the user value of the file-access table.
#pragma once

#include <cstdint>

#include "zelt/zelt.h"

namespace devserver {

struct PeerBackend {
    int32_t backend;    // ZELT_BACKEND_UDP or ZELT_BACKEND_WS
    const char* label;  // for diagnostics
    // The port a listening server handle is bound to; 0 when it has none.
    int (*boundPort)(ZeltHandle* server);
    // The next transfer the server has taken in, or null after waiting a few milliseconds
    // at most. The caller owns the handle and closes it with zelt_close.
    ZeltHandle* (*accept)(ZeltHandle* server);
    // True when an accepted transfer receives: its client uploads.
    bool (*receives)(ZeltHandle* transfer);
};

const PeerBackend& UdpPeerBackend();
const PeerBackend& WsPeerBackend();

// The user value of the file-access table behind the handle an authentication callback
// of either backend is given.
void* AuthHandleFileUser(ZeltHandle* handle);

}  // namespace devserver
