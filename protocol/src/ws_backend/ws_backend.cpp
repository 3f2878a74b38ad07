// The operation table of the WebSocket backend: each slot checks the handle's kind and
// forwards to the client or the server.
#include "ws_backend/ws_backend.h"

#include <libwebsockets.h>

#include <cstring>

#include "ws_backend/ws_client.h"
#include "ws_backend/ws_server.h"
#include "zelt/zelt_error.h"
#include "zelt_log.h"

namespace {

ws_client* as_client(void* object) {
    auto* h = static_cast<ws_handle*>(object);
    return h && h->kind == WS_KIND_CLIENT ? static_cast<ws_client*>(h) : nullptr;
}

ws_server* as_server(void* object) {
    auto* h = static_cast<ws_handle*>(object);
    return h && h->kind == WS_KIND_SERVER ? static_cast<ws_server*>(h) : nullptr;
}

void* ws_open(int32_t role) {
    switch (role) {
        case ZELT_ROLE_CLIENT:
            return static_cast<ws_handle*>(client_new(nullptr));
        case ZELT_ROLE_SERVER:
            return static_cast<ws_handle*>(server_new());
        default:
            return nullptr;
    }
}

int32_t ws_close(void* object) {
    if (ws_client* c = as_client(object)) {
        int32_t rc = client_close(c);
        client_free(c);
        return rc;
    }
    if (ws_server* sv = as_server(object)) return server_close(sv);
    return ZELT_E_BAD_ARG;
}

int32_t ws_set_callbacks(void* object, const ZeltIOCallbacks* callbacks) {
    if (!object || !callbacks) return ZELT_E_BAD_ARG;
    static_cast<ws_handle*>(object)->callbacks = *callbacks;
    return VRIP_SUCCESS;
}

int32_t ws_bind(void* object, const char* address, uint16_t port) {
    ws_server* sv = as_server(object);
    return sv ? handle_set_addr(sv, address, port) : ZELT_E_UNSUPPORTED;
}

int32_t ws_listen(void* object, int32_t) {
    ws_server* sv = as_server(object);
    return sv ? server_start(sv) : ZELT_E_UNSUPPORTED;
}

void* ws_accept(void* object) {
    ws_server* sv = as_server(object);
    if (!sv) return nullptr;
    return static_cast<ws_handle*>(server_accept(sv, WS_ACCEPT_WAIT_US));
}

int32_t start(void* object, const char* host, uint16_t port, const char* name, int32_t method) {
    ws_client* c = as_client(object);
    if (!c || c->server) return ZELT_E_UNSUPPORTED;
    int32_t rc = handle_set_addr(c, host, port);
    return rc != 0 ? rc : client_start(c, name, method);
}

int32_t ws_put(void* object, const char* host, uint16_t port, const char* name, void* reserved,
               int64_t size) {
    ZLOG_DEBUG("put %s, reserved:%p, size:%lld\n", name ? name : "", reserved,
               static_cast<long long>(size));
    return start(object, host, port, name, WS_METHOD_PUT);
}

int32_t ws_get(void* object, const char* host, uint16_t port, const char* name) {
    return start(object, host, port, name, WS_METHOD_GET);
}

int32_t ws_set_opt(void* object, int32_t option, const void* value, int32_t length) {
    return object ? handle_set_opt(static_cast<ws_handle*>(object), option, value, length)
                  : ZELT_E_BAD_ARG;
}

int32_t ws_get_opt(void* object, int32_t option, void* out, int32_t length) {
    return object ? handle_get_opt(static_cast<ws_handle*>(object), option, out, length)
                  : ZELT_E_BAD_ARG;
}

int32_t ws_stop(void* object) {
    ws_client* c = as_client(object);
    return c ? client_stop(c) : ZELT_E_UNSUPPORTED;
}

int32_t ws_get_name(void* object, char* buffer, int32_t size) {
    if (ws_server* sv = as_server(object)) return server_get_name(sv, buffer, size);
    ws_client* c = as_client(object);
    if (!c) return ZELT_E_UNSUPPORTED;
    if (!buffer || size <= 0) return ZELT_E_BAD_ARG;
    std::memset(buffer, 0, static_cast<size_t>(size));
    size_t n = strnlen(c->name, sizeof c->name);
    if (n >= static_cast<size_t>(size)) return ZELT_E_BAD_ARG;
    std::memcpy(buffer, c->name, n);
    return VRIP_SUCCESS;
}

int32_t ws_get_last_error(void* object) {
    ws_client* c = as_client(object);
    if (!c) return ZELT_E_UNSUPPORTED;
    std::lock_guard<std::mutex> guard(c->list_lock);
    return c->sessions.head ? c->sessions.head->error.load() : 0;
}

int32_t ws_wait(void* object) {
    ws_client* c = as_client(object);
    return c ? client_wait(c) : ZELT_E_UNSUPPORTED;
}

const ZeltBackendOps ws_impl = {
    ws_open,           ws_close, ws_set_callbacks, nullptr,    nullptr,    ws_bind, ws_listen,
    ws_accept,         ws_put,   ws_get,           ws_set_opt, ws_get_opt, ws_stop, ws_get_name,
    ws_get_last_error, ws_wait,  nullptr,
};

// The library's own lines go into the protocol log at the matching level.
void lws_log_to_zelt(int level, const char* line) {
    int32_t zlevel = level == LLL_ERR ? ZLOG_LEVEL_ERROR : ZLOG_LEVEL_WARN;
    if (g_LogLevel.load(std::memory_order_relaxed) >= zlevel)
        zelt_log_write(zlevel, "lws", "libwebsockets", 0, "%s", line);
}

}  // namespace

void ws_backend_init() {
    lws_set_log_level(LLL_ERR | LLL_WARN, lws_log_to_zelt);
    zelt_backend_register(ZELT_BACKEND_WS, &ws_impl);
}

int32_t ws_server_port(const ZeltHandle* handle) {
    if (!handle || handle->backend != ZELT_BACKEND_WS) return ZELT_E_BAD_ARG;
    ws_server* sv = as_server(handle->object);
    return sv ? sv->port : ZELT_E_BAD_ARG;
}
