/*
 * Gives each WebSocket connection a session and gathers the sessions of one transfer under a
 * passive client for the application to pick up. The lws callbacks create the session and hand it
 * received messages, writable events and the timer. server_add_session attaches a session to a
 * matching client, or queues a new client as pending. server_accept moves a pending client to the
 * accepted list, whose clients server_turn serves on the service thread. clients.lock guards both
 * lists, and its condition wakes server_accept. server_start follows server_new, and server_close
 * ends and frees everything.
 */
#include "ws_backend/ws_server.h"

#include <libwebsockets.h>
#include <openssl/crypto.h>

#include <chrono>
#include <cstring>
#include <new>

#include "front/zelt_log.h"
#include "zelt/zelt_error.h"

namespace {

constexpr lws_usec_t kHandshakeTimerUs = WS_HANDSHAKE_TIMEOUT_MS * 1000LL;
constexpr unsigned int kServiceBufferBytes = 1048576;

// An idle connection is pinged after 5 seconds and dropped when nothing answers.
const lws_retry_bo_t kIdlePolicy = {nullptr, 0, 0, 5, 10, 0};

int callback_server(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);

// lws keeps one pointer of zeroed storage per connection; callback_server receives it as `user`
// and stores the session there.
const lws_protocols kServerProtocols[] = {
    {"zelt", callback_server, sizeof(ws_session*), 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

ws_server* server_of(lws* wsi) {
    // The context's user pointer is the server, set through info.user in server_start.
    return static_cast<ws_server*>(lws_context_user(lws_get_context(wsi)));
}

int on_established(ws_server* sv, lws* wsi, ws_session** slot) {
    // The session starts without a client, because the transfer it belongs to is known only after
    // its handshake. Returning -1 makes lws close the connection.
    ws_session* s = slot ? session_new(nullptr, &sv->loop) : nullptr;
    if (!s) return -1;
    s->server = server_handle(sv);
    s->handshake = handshake_process;
    s->running.store(1);
    s->wsi = wsi;
    *slot = s;
    ZLOG_DEBUG("session(%p) connected\n", static_cast<void*>(s));
    lws_set_timer_usecs(wsi, kHandshakeTimerUs);
    return 0;
}

int callback_server(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    auto** slot = static_cast<ws_session**>(user);
    ws_session* s = slot ? *slot : nullptr;
    switch (reason) {
        case LWS_CALLBACK_ESTABLISHED:
            return on_established(server_of(wsi), wsi, slot);
        case LWS_CALLBACK_RECEIVE: {
            if (!s) return -1;
            int32_t rc = session_receive(s, wsi, in, len);
            if (rc == 0) return 0;
            ZLOG_ERR("process message failed, ret:%d\n", rc);
            return -1;
        }
        case LWS_CALLBACK_SERVER_WRITEABLE:
            // A connection without a session has nothing to write and stays open; only a negative
            // result closes it.
            return s && session_on_writable(s, wsi) < 0 ? -1 : 0;
        case LWS_CALLBACK_TIMER:
            if (!s || session_on_timer(s, wsi) == 0) return 0;
            ZLOG_WARN("session(%p) handshake timeout\n", static_cast<void*>(s));
            lws_set_timer_usecs(wsi, LWS_SET_TIMER_USEC_CANCEL);
            return -1;
        case LWS_CALLBACK_CLOSED:
            // The slot is cleared before the session is told, so a later callback on this
            // connection cannot reach a session that may be gone.
            if (s) {
                ZLOG_INFO("session(%p) LWS closed\n", static_cast<void*>(s));
                *slot = nullptr;
                session_on_closed(s);
                ZLOG_DEBUG("session(%p) LWS closed over\n", static_cast<void*>(s));
            }
            return 0;
        default:
            return lws_callback_http_dummy(wsi, reason, user, in, len);
    }
}

// Service turn: accepted clients only; pending ones wait for the application.
void server_turn(void* owner) {
    auto* sv = static_cast<ws_server*>(owner);
    // Held over the whole walk, so server_accept and server_close cannot change the list under it.
    // client_serve must therefore not take this lock again, nor unlink its client.
    std::lock_guard<std::mutex> guard(sv->clients.lock);
    for (ws_client* c = sv->clients.accepted.head; c; c = c->next) client_serve(c);
}

// A passive client for a transfer the server took: it lives on the server's loop and in its
// lists, and starts from the server's settings.
ws_client* passive_client_new(ws_server* sv) {
    ws_client* c = client_new();
    if (!c) return nullptr;
    c->server_loop = &sv->loop;
    c->server_queue = &sv->clients;
    c->callbacks = sv->callbacks;
    c->auth_callback = sv->auth_callback;
    // Settings of 0 or less leave the default from client_new in place.
    if (sv->encrypt_type > 0) c->encrypt_type = sv->encrypt_type;
    if (sv->mtu_size > 0) c->mtu_size = sv->mtu_size;
    if (sv->block_size > 0) c->block_size = sv->block_size;
    c->auth = sv->auth;
    c->max_bitrate.store(sv->max_bitrate.load());
    return c;
}

bool same_auth(const ZeltAuthData& a, const handshake_info& info) {
    // The lengths are compared first, so the byte comparison runs over a length both sides share.
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return a.length == info.auth_len &&
           CRYPTO_memcmp(a.data, info.auth_data, static_cast<size_t>(info.auth_len)) == 0;
}

}  // namespace

ws_server* server_new() {
    auto* sv = new (std::nothrow) ws_server;
    if (!sv) {
        ZLOG_ERR("out of memeory\n");
        return nullptr;
    }
    sv->loop.owner = sv;
    sv->loop.turn = server_turn;
    return sv;
}

int32_t server_start(ws_server* sv) {
    const bool any = sv->address[0] == '\0' || std::strcmp(sv->address, "0.0.0.0") == 0;
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = sv->port;
    info.iface = any ? nullptr : sv->address;
    info.protocols = kServerProtocols;
    info.gid = -1;
    info.uid = -1;
    info.user = sv;
    info.retry_and_idle_policy = &kIdlePolicy;
    info.max_http_header_pool = 256;
    info.timeout_secs = 5;
    info.pt_serv_buf_size = kServiceBufferBytes;
    info.options = LWS_SERVER_OPTION_FAIL_UPON_UNABLE_TO_BIND;
    if (!any) info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;  // an IPv4 address to bind
    lws_context* context = lws_create_context(&info);
    if (!context) {
        ZLOG_ERR("create context failed\n");
        return ZELT_E_SOCKET;
    }
    // With port 0 the system picks a free port, so the real one is read back for the caller.
    if (lws_vhost* vhost = lws_get_vhost_by_name(context, "default"))
        sv->port = lws_get_vhost_listen_port(vhost);
    ZLOG_INFO("[ws] listen port:%d\n", sv->port);
    // The context must be in place before the thread starts, as run uses it at once.
    sv->loop.context = context;
    int32_t rc = ws_loop_start(&sv->loop);
    // The thread never started, so ws_loop_stop destroys the context right here.
    if (rc != 0) ws_loop_stop(&sv->loop);
    return rc;
}

ws_client* server_accept(ws_server* sv, int64_t timeout_us) {
    ws_client* c;
    {
        std::unique_lock<std::mutex> lock(sv->clients.lock);
        sv->clients.cond.wait_for(lock, std::chrono::microseconds(timeout_us),
                                  [sv] { return !sv->clients.pending.empty() || sv->stop.load(); });
        // A stop wins over a waiting client: once the server is closing, nothing more is handed
        // out.
        if (sv->stop.load() || sv->clients.pending.empty()) return nullptr;
        c = sv->clients.pending.pop_front();
        // Both list changes happen under one hold of the lock, so a session looking for its client
        // finds it in one list or the other.
        sv->clients.accepted.push_back(c);
    }
    // Its first service turn should not wait for the next tick.
    ws_loop_wake(&sv->loop);
    return c;
}

int32_t server_add_session(ws_server* sv, ws_session* s) {
    // Sessions of one transfer share a client, but only going the same way and with the
    // credentials it began with.
    auto same_transfer = [s](ws_client* c) {
        // A closing client is passed over, so a new connection for the same name starts a fresh
        // transfer.
        return !c->closing.load() && c->method == s->info.method &&
               std::strcmp(c->name, s->info.name) == 0 && same_auth(c->peer_auth, s->info);
    };
    {
        std::lock_guard<std::mutex> guard(sv->clients.lock);
        ws_client* c = sv->clients.accepted.find(same_transfer);
        if (!c) c = sv->clients.pending.find(same_transfer);
        if (c) {
            client_add_session(c, s);
            return VRIP_SUCCESS;
        }
    }
    ZLOG_INFO("no client found, create client to add session(%p)\n", static_cast<void*>(s));
    ws_client* c = passive_client_new(sv);
    if (!c) return ZELT_E_NO_MEMORY;
    // These credentials are what same_auth compares for later sessions of this transfer.
    c->peer_auth.length = s->info.auth_len;
    std::memcpy(c->peer_auth.data, s->info.auth_data, sizeof c->peer_auth.data);
    // The session is added before the client is queued, so server_accept never hands out a client
    // without one.
    client_add_session(c, s);
    std::lock_guard<std::mutex> guard(sv->clients.lock);
    sv->clients.pending.push_back(c);
    sv->clients.cond.notify_all();
    return VRIP_SUCCESS;
}

int32_t server_get_name(ws_server* sv, char* buffer, int32_t size) {
    if (!buffer || size <= 0) return ZELT_E_BAD_ARG;
    std::lock_guard<std::mutex> guard(sv->clients.lock);
    size_t n = std::strlen(sv->name);
    // The terminator needs room too: a 5-character name takes a buffer of at least 6. The memset
    // supplies the zero byte.
    if (n >= static_cast<size_t>(size)) return ZELT_E_BAD_ARG;
    std::memset(buffer, 0, static_cast<size_t>(size));
    std::memcpy(buffer, sv->name, n);
    return VRIP_SUCCESS;
}

int32_t server_close(ws_server* sv) {
    ZLOG_INFO("server(%p) close\n", static_cast<void*>(sv));
    ws_list<ws_client> pending, accepted;
    {
        std::lock_guard<std::mutex> guard(sv->clients.lock);
        // Emptying the lists under the lock takes the clients away from server_turn and
        // server_accept before they are closed.
        pending = sv->clients.pending.take();
        accepted = sv->clients.accepted.take();
        for (ws_client* c = pending.head; c; c = c->next) c->closing.store(1);
        for (ws_client* c = accepted.head; c; c = c->next) c->closing.store(1);
        // Set under the lock, so a server_accept between its check and its sleep cannot miss the
        // wake-up.
        sv->stop.store(1);
        sv->clients.cond.notify_all();
    }
    // Stopping the service thread first ends every connection at once, so no client waits on
    // a peer, pending clients (which get no service turns) included.
    ws_loop_stop(&sv->loop);
    ZLOG_INFO("server(%p) lws serve thread joined\n", static_cast<void*>(sv));
    for (ws_client* c = pending.head; c; c = c->next) client_close(c);
    for (ws_client* c = accepted.head; c; c = c->next) client_close(c);
    ZLOG_INFO("server(%p) all clients close\n", static_cast<void*>(sv));
    while (ws_client* c = accepted.pop_front()) client_free(c);
    while (ws_client* c = pending.pop_front()) client_free(c);
    ZLOG_INFO("server(%p) close and freed\n", static_cast<void*>(sv));
    // The clients point to the server's loop and lists, so it goes after the last of them is
    // freed.
    delete sv;
    return VRIP_SUCCESS;
}
