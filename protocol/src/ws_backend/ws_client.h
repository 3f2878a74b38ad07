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

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ws_backend/token_bucket.h"
#include "ws_backend/ws_handle.h"
#include "ws_backend/ws_handshake.h"
#include "ws_backend/ws_list.h"
#include "ws_backend/ws_loop.h"
#include "ws_backend/ws_session.h"

struct ws_server;

struct ws_client : ws_handle {
    ws_client() : ws_handle(WS_KIND_CLIENT) {}

    std::atomic<int32_t> error{0};  // a refusal code from the handshake, or the failure
    ws_server* server = nullptr;    // set for a passive client
    ws_loop loop;                   // active client: its own context and service thread
    std::mutex wait_lock;
    std::condition_variable wait_cond;
    std::mutex list_lock;
    ws_list<ws_session> sessions;
    std::atomic<int32_t> session_count{0};
    int32_t next_id = 0;
    std::atomic<int32_t> connect_failed{0};  // the connection ended before its handshake
    std::atomic<int32_t> closing{0};         // passive: no new session joins it any more
    ZeltAuthData peer_auth{};                // passive: what its first session presented

    std::mutex bucket_lock;
    token_bucket bucket{};
    struct timeval clock_base {};

    int32_t method = WS_METHOD_GET;
    char name[WS_NAME_MAX + 1] = {};
    uint64_t file_size = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    ws_client* next = nullptr;  // link in the server's pending or accepted list
};

// A new client (`server` null for an active one; the caller's thread), or a passive client
// that copies the server's settings (service thread). The caller owns it until
// client_close and client_free. Null when memory runs out.
ws_client* client_new(ws_server* server);
inline bool client_is_passive(const ws_client* c) {
    return c->server != nullptr;
}
// Views of one record: a client as a handle, and a handle as a client (null for a server).
inline ws_handle* client_handle(ws_client* c) {
    return c;
}
inline ws_client* handle_to_client(ws_handle* h) {
    return h && h->kind == WS_KIND_CLIENT ? static_cast<ws_client*>(h) : nullptr;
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
// Service thread (passive: under the server lock): takes a hand-shaken session.
void client_add_session(ws_client* c, ws_session* s);
// Any thread: applies a maximum bit rate (bits per second). 0, or -498 when a request
// cannot be queued.
int32_t client_set_bitrate(ws_client* c, int32_t bits_per_second);
// Any thread: sums the statistics of every session into `stat`. -500 for a null argument.
int32_t client_get_stat(ws_client* c, TransferStat* stat);
// Service thread: one service turn.
void client_serve(ws_client* c);
// Wakes start and wait. Never called with the session-list lock held.
void client_wake(ws_client* c);
// The service loop that owns the client's connections. Any thread.
ws_loop* client_loop(ws_client* c);
// The client's millisecond clock (the bucket's and the progress checks'). Any thread.
uint32_t client_now_ms(ws_client* c);
