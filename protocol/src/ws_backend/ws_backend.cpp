// The operation table of the WebSocket backend: each slot checks the handle's kind and
// forwards to the client or the server.
#include "ws_backend/ws_backend.h"

#include <libwebsockets.h>

#include <cstring>

#include "front/zelt_log.h"
#include "ws_backend/ws_client.h"
#include "ws_backend/ws_options.h"
#include "ws_backend/ws_server.h"
#include "zelt/zelt_error.h"

namespace {

// The cast is sound only if `object` really is a ws_handle address, which is why open and accept
// hand out client_handle() or server_handle() results rather than the client or server pointer
// itself. Callers read a null result as "not a client".
ws_client* as_client(void* object) {
    return handle_to_client(static_cast<ws_handle*>(object));
}

ws_server* as_server(void* object) {
    return handle_to_server(static_cast<ws_handle*>(object));
}

// A role that is neither client nor server gives null, and nothing is created.
void* _zelt_open(int32_t role) {
    switch (role) {
        case ZELT_ROLE_CLIENT:
            return client_handle(client_new());
        case ZELT_ROLE_SERVER:
            return server_handle(server_new());
        default:
            return nullptr;
    }
}

// A client is closed and then freed, so its result is saved first and the handle is dead on
// return. For a server, server_close() is the only step taken here.
int32_t _zelt_close(void* object) {
    if (ws_client* c = as_client(object)) {
        int32_t rc = client_close(c);
        client_free(c);
        return rc;
    }
    if (ws_server* sv = as_server(object)) return server_close(sv);
    return ZELT_E_BAD_ARG;
}

// The whole structure is copied, so the caller's own need not outlive the call, and a second call
// replaces every callback together with `user`. It lives in the common handle, so no check of the
// kind is needed.
int32_t _zelt_setCallbacks(void* object, const ZeltIOCallbacks* callbacks) {
    if (!object || !callbacks) return ZELT_E_BAD_ARG;
    static_cast<ws_handle*>(object)->callbacks = *callbacks;
    return VRIP_SUCCESS;
}

int32_t _zelt_bind(void* object, const char* address, uint16_t port) {
    ws_server* sv = as_server(object);
    return sv ? handle_set_addr(sv, address, port) : ZELT_E_UNSUPPORTED;
}

int32_t _zelt_listen(void* object, int32_t) {
    ws_server* sv = as_server(object);
    return sv ? server_start(sv) : ZELT_E_UNSUPPORTED;
}

// Null means either that the handle is no server or that server_accept() gave no client within
// WS_ACCEPT_WAIT_US.
void* _zelt_accept(void* object) {
    ws_server* sv = as_server(object);
    if (!sv) return nullptr;
    ws_client* c = server_accept(sv, WS_ACCEPT_WAIT_US);
    return c ? client_handle(c) : nullptr;
}

// Shared by put and get, which differ only in the method. Passive clients are refused because a
// server made them for an incoming connection. The address must be stored before client_start(),
// and if that fails its code is returned and nothing starts.
int32_t start(void* object, const char* host, uint16_t port, const char* name, int32_t method) {
    ws_client* c = as_client(object);
    if (!c || client_is_passive(c)) return ZELT_E_UNSUPPORTED;
    int32_t rc = handle_set_addr(c, host, port);
    return rc != 0 ? rc : client_start(c, name, method);
}

// `reserved` and `size` are only logged; neither reaches client_start().
int32_t _zelt_putFile(void* object, const char* host, uint16_t port, const char* name,
                      void* reserved, int64_t size) {
    ZLOG_DEBUG("put %s, reserved:%p, size:%lld\n", name ? name : "", reserved,
               static_cast<long long>(size));
    return start(object, host, port, name, WS_METHOD_PUT);
}

int32_t _zelt_getFile(void* object, const char* host, uint16_t port, const char* name) {
    return start(object, host, port, name, WS_METHOD_GET);
}

int32_t _zelt_setOpt(void* object, int32_t option, const void* value, int32_t length) {
    return object ? handle_set_opt(static_cast<ws_handle*>(object), option, value, length)
                  : ZELT_E_BAD_ARG;
}

int32_t _zelt_getOpt(void* object, int32_t option, void* out, int32_t length) {
    return object ? handle_get_opt(static_cast<ws_handle*>(object), option, out, length)
                  : ZELT_E_BAD_ARG;
}

int32_t _zelt_stopFile(void* object) {
    ws_client* c = as_client(object);
    return c ? client_stop(c) : ZELT_E_UNSUPPORTED;
}

int32_t _zelt_getName(void* object, char* buffer, int32_t size) {
    if (ws_server* sv = as_server(object)) return server_get_name(sv, buffer, size);
    ws_client* c = as_client(object);
    if (!c) return ZELT_E_UNSUPPORTED;
    if (!buffer || size <= 0) return ZELT_E_BAD_ARG;
    // Clearing the whole buffer supplies the terminator, since the copy below takes only the
    // name's n bytes.
    std::memset(buffer, 0, static_cast<size_t>(size));
    size_t n = strnlen(c->name, sizeof c->name);
    // A name that does not fit with its terminator is refused, not cut: 8 characters need a size
    // of 9, and a size of 8 leaves the buffer all zeros.
    if (n >= static_cast<size_t>(size)) return ZELT_E_BAD_ARG;
    std::memcpy(buffer, c->name, n);
    return VRIP_SUCCESS;
}

// Reports the error of the first session in the client's list, read under the list's lock. An
// empty list also gives 0, so 0 alone does not prove that a session ran.
int32_t _zelt_getLastError(void* object) {
    ws_client* c = as_client(object);
    if (!c) return ZELT_E_UNSUPPORTED;
    std::lock_guard<std::mutex> guard(c->list_lock);
    return c->sessions.head ? c->sessions.head->error.load() : 0;
}

int32_t _zelt_wait(void* object) {
    ws_client* c = as_client(object);
    return c ? client_wait(c) : ZELT_E_UNSUPPORTED;
}

// The initialisers are positional, so their order must follow ZeltBackendOps, with null holding
// the place of an operation not offered. The table's address also identifies this backend in
// ws_peer_ops().
const ZeltBackendOps ws_impl = {
    _zelt_open,    _zelt_close,        _zelt_setCallbacks,
    nullptr,  // addInterface
    nullptr,  // addInterface2
    _zelt_bind,    _zelt_listen,       _zelt_accept,       _zelt_putFile,
    _zelt_getFile, _zelt_setOpt,       _zelt_getOpt,       _zelt_stopFile,
    _zelt_getName, _zelt_getLastError, _zelt_wait,
    nullptr,  // registNotifier: this backend has no event callback
};

// The library's own lines go into the protocol log at the matching level.
void lws_log_to_zelt(int level, const char* line) {
    // Two levels suffice because ws_backend_init() enables only errors and warnings.
    int32_t zlevel = level == LLL_ERR ? ZLOG_LEVEL_ERROR : ZLOG_LEVEL_WARN;
    if (g_LogLevel.load(std::memory_order_relaxed) >= zlevel)
        zelt_log_write(zlevel, "lws", "libwebsockets", 0, "%s", line);
}

}  // namespace

void ws_backend_init() {
    lws_set_log_level(LLL_ERR | LLL_WARN, lws_log_to_zelt);
    zelt_backend_register(ZELT_BACKEND_WS, &ws_impl);
}

namespace {

int32_t peer_port(void* object) {
    ws_server* sv = as_server(object);
    return sv ? sv->port : 0;
}

void* peer_accept(void* object, int32_t wait_ms) {
    ws_server* sv = as_server(object);
    if (!sv) return nullptr;
    // Widening before the multiplication keeps long waits intact: 3,000,000 ms is 3,000,000,000
    // us, more than 32 signed bits hold. A zero or negative wait is passed on as 0.
    ws_client* c = server_accept(sv, wait_ms > 0 ? int64_t{wait_ms} * 1000 : 0);
    return c ? client_handle(c) : nullptr;
}

// Three-way answer: 1 when this side receives, 0 when it sends, and ZELT_E_BAD_ARG for anything
// but a passive client, so test for the error before using it as a truth value.
int32_t peer_receives(void* object) {
    ws_client* c = as_client(object);
    if (!c || !client_is_passive(c)) return ZELT_E_BAD_ARG;
    return c->method == WS_METHOD_GET ? 1 : 0;  // this side's method, not the client's
}

int64_t peer_size(void* object) {
    ws_client* c = as_client(object);
    if (!c || !client_is_passive(c)) return ZELT_E_BAD_ARG;
    return static_cast<int64_t>(c->file_size);
}

// Works for both kinds of handle, and needs a non-null one because it is dereferenced directly.
void* peer_file_user(void* object) {
    return static_cast<ws_handle*>(object)->callbacks.user;
}

const ZeltPeerOps peer_ops = {peer_port, peer_accept, peer_receives, peer_size, peer_file_user};

}  // namespace

// Compares the table's address, not its contents, so only the table registered above gets the peer
// operations.
const ZeltPeerOps* ws_peer_ops(const ZeltBackendOps* ops) {
    return ops == &ws_impl ? &peer_ops : nullptr;
}
