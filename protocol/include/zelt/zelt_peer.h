// Hosting a zelt server peer: what a program that accepts transfers needs beyond zelt.h.
// Opening, bind and listen stay zelt_open / zelt_bind / zelt_listen, the transfer's name
// stays zelt_getName, its end zelt_wait. Every call takes a handle of either backend and
// answers for it; none takes ownership of the handle it is given.
#pragma once

#include <cstdint>

#include "zelt/zelt.h"

// Statuses a server answers a transfer request with (one byte on the UDP wire). A client
// takes 3, 6 and every status above 6 alike, as a refusal without a stated reason.
enum ZeltHandshakeStatus : int32_t {
    ZELT_STATUS_ACCEPTED = 0,
    ZELT_STATUS_NOT_FOUND = 1,
    ZELT_STATUS_FILE_ACCESS = 2,
    ZELT_STATUS_BUSY = 4,
    ZELT_STATUS_AUTH = 5,
    ZELT_STATUS_REFUSED = 6,
};

// The port a server handle listens on (bound to port 0 it is the one the system chose);
// 0 while it has none: UDP binds in zelt_bind, WebSocket in zelt_listen (until then it
// answers the port asked of zelt_bind). ZELT_E_BAD_ARG for a null handle. Any thread.
int32_t zelt_peer_port(const ZeltHandle* server);

// The next transfer a listening server has let in, waiting up to `waitMs` milliseconds
// for one (0 or less: no wait); null when none came, at once for a handle that does not
// listen. The caller owns the new handle and closes it with zelt_close. Called from one
// accepting thread; the server must stay open until the call has returned.
ZeltHandle* zelt_peer_accept(ZeltHandle* server, int32_t waitMs);

// For a transfer handle zelt_peer_accept or zelt_accept answered: 1 when its client
// uploads (this side receives), 0 when its client downloads; ZELT_E_BAD_ARG for any other
// handle. Any thread.
int32_t zelt_peer_receives(const ZeltHandle* transfer);

// For an accepted transfer handle: the size of its file in bytes, the one the client
// announced for an upload, the served file's for a download; ZELT_E_BAD_ARG for any other
// handle. Any thread.
int64_t zelt_peer_size(const ZeltHandle* transfer);

// The `user` value of the file-access callbacks behind a handle: the one set with
// zelt_setCallbacks on the server, which its transfers and the handle an authentication
// callback is given carry too. Null for a null handle or one without callbacks. Any thread;
// on the thread of an authentication callback for the handle it was given.
void* zelt_peer_file_user(const ZeltHandle* handle);

// The ZeltError an authentication callback answers to refuse a transfer with `status`:
// ZELT_E_NOT_FOUND, ZELT_E_FILE_ACCESS, ZELT_E_BUSY, ZELT_E_AUTH_DENIED, and for every
// other status ZELT_E_HANDSHAKE, which goes out as ZELT_STATUS_REFUSED.
// VRIP_SUCCESS for ZELT_STATUS_ACCEPTED. Any thread.
int32_t zelt_peer_refusal(int32_t status);
