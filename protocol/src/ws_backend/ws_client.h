// A WebSocket client: the active end of a transfer (opened in role 0), which connects,
// hand-shakes and moves the file through one session; or a passive client, the server-side
// counterpart made by a server for each transfer name it accepts.
//
// Threads: the caller's thread (start, wait, stop, close, free; never the service thread),
// the service thread (connection events, service turns) and each session's data thread.
// Lock order: the owning server's lock, then the session-list lock, then a session's
// receive-queue or statistics lock. The wait lock is taken before the session-list lock
// and never while holding it. The bucket lock is a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ws_backend/ws_accept_queue.h"
#include "ws_backend/ws_link.h"
#include "ws_backend/ws_list.h"
#include "ws_backend/ws_loop.h"
#include "ws_backend/ws_session.h"

// The wait lock, the bucket, the failure code and the transfer's settings are the link's,
// which is what its sessions see of it.
struct ws_client : ws_link {
    ws_loop loop;  // active client: its own context and service thread
    // Passive client: the service loop and the client lists of the server that made it.
    ws_loop* server_loop = nullptr;
    ws_accept_queue<ws_client>* server_queue = nullptr;
    std::mutex list_lock;
    ws_list<ws_session> sessions;
    std::atomic<int32_t> session_count{0};
    int32_t next_id = 0;
    std::atomic<int32_t> closing{0};  // passive: no new session joins it any more
    ZeltAuthData peer_auth{};         // passive: what its first session presented
    ws_client* next = nullptr;        // link in the server's pending or accepted list
};

// A new client, owned by the caller until client_close and client_free; null when memory
// runs out. The caller's thread for an active client; a server makes a passive one from it
// on the service thread.
ws_client* client_new();
inline bool client_is_passive(const ws_client* c) {
    return c->server_queue != nullptr;
}
// Views of one record: a client as a handle, and a handle as a client (null for a server).
inline ws_handle* client_handle(ws_client* c) {
    return c;
}
inline ws_client* handle_to_client(ws_handle* h) {
    return h && h->kind == WS_KIND_CLIENT ? static_cast<ws_client*>(h) : nullptr;
}
// The client a session's link belongs to: every link is a client.
inline ws_client* link_to_client(ws_link* link) {
    return static_cast<ws_client*>(link);
}
// Active client, caller's thread: connects to address:port and moves `name` (method 1 put,
// 0 get). Blocks for the whole transfer. 0 or a zelt error.
int32_t client_start(ws_client* c, const char* name, int32_t method);
// Blocks until every session has ended: 1 all done, 2 failed, 0 no session.
int32_t client_wait(ws_client* c);
// Any thread: the transfer ends at the next service turn. 0.
int32_t client_stop(ws_client* c);
// Caller's thread: closes every session and, for an active client, its context. 0.
int32_t client_close(ws_client* c);
// Frees the client and its sessions; client_close must have run.
void client_free(ws_client* c);
// Active side, service thread: the answer to a session's handshake request
// (ws_client_answer.cpp). 0, or an error on which the connection closes.
int32_t client_take_answer(ws_session* s, const ws_msg* m);
// Service thread (passive: under the server lock): takes a hand-shaken session.
void client_add_session(ws_client* c, ws_session* s);
// Any thread: applies a maximum bit rate (bits per second). 0, or ZELT_E_NO_MEMORY when a
// request cannot be queued.
int32_t client_set_bitrate(ws_client* c, int32_t bits_per_second);
// Any thread: sums the statistics of every session into `stat`. ZELT_E_BAD_ARG for a null
// argument.
int32_t client_get_stat(ws_client* c, TransferStat* stat);
// Service thread: one service turn.
void client_serve(ws_client* c);
// The service loop that owns the client's connections. Any thread.
ws_loop* client_loop(ws_client* c);
