// The passive half of the WebSocket backend (a handle opened in role 1): it listens, lets
// each connection's session answer the handshake, groups hand-shaken sessions into passive
// clients by transfer name and hands those to the application through accept.
//
// Threads: the service thread (every connection event, the handshakes, service turns of
// accepted clients), each session's data thread, and the application's threads (accept,
// wait, close). The server lock (its client queue's) guards both client lists and the last
// name; it is taken before a client's session-list lock. A passive client's close takes the
// server lock, so it never runs while that lock is held.
#pragma once

#include <cstdint>

#include "ws_backend/ws_accept_queue.h"
#include "ws_backend/ws_client.h"
#include "ws_backend/ws_handle.h"
#include "ws_backend/ws_loop.h"

// How long the front's accept, which takes no time-out, waits for a transfer.
constexpr int64_t WS_ACCEPT_WAIT_US = 1000000;

struct ws_server : ws_handle {
    ws_server() : ws_handle(WS_KIND_SERVER) {}

    ws_loop loop;
    ws_accept_queue<ws_client> clients;
    char name[WS_NAME_MAX + 1] = {};  // the last hand-shaken transfer; under clients.lock
};

// Views of one record: a server as a handle, and a handle as a server (null for a client).
inline ws_handle* server_handle(ws_server* sv) {
    return sv;
}
inline ws_server* handle_to_server(ws_handle* h) {
    return h && h->kind == WS_KIND_SERVER ? static_cast<ws_server*>(h) : nullptr;
}
// Caller's thread: a new server, owned by the caller until server_close; null when memory
// runs out.
ws_server* server_new();
// Caller's thread: makes the context and starts the service thread. 0; ZELT_E_SOCKET when the
// context cannot be made (or the port not bound); ZELT_E_NO_MEMORY when the thread cannot be
// started. The port actually bound (the bind port may be 0) is then in the handle's port.
int32_t server_start(ws_server* sv);
// Application thread: the first pending client, moved to the accepted list (the caller closes
// it with client_close and client_free); null on time-out or once stopped.
ws_client* server_accept(ws_server* sv, int64_t timeout_us);
// Passive side, service thread: the handshake request of a session the server made
// (ws_server_accept.cpp). 0, or an error on which the connection closes.
int32_t handshake_process(ws_session* s, const ws_msg* m);
// Service thread: gives a hand-shaken session a passive client. 0, or ZELT_E_NO_MEMORY when a new
// client cannot be made (the session is then not attached anywhere).
int32_t server_add_session(ws_server* sv, ws_session* s);
// Application thread: ends every connection, closes and frees every client (their handles
// become invalid) and the server. Never waits on a peer. 0.
int32_t server_close(ws_server* sv);
// Any thread: copies the last hand-shaken name under the server lock; ZELT_E_BAD_ARG when it does
// not fit `size` with its terminator.
int32_t server_get_name(ws_server* sv, char* buffer, int32_t size);
