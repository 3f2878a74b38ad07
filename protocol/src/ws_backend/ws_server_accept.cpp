// The passive side's answer to a handshake request: checks, authentication, file
// preparation, the response, and the hand-over to a passive client.
#include <libwebsockets.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "blocks/rbm_file.h"
#include "front/zelt_log.h"
#include "ws_backend/ws_client.h"
#include "ws_backend/ws_compose.h"
#include "ws_backend/ws_io.h"
#include "ws_backend/ws_server.h"
#include "zelt/zelt_error.h"

namespace {

int32_t authenticate(ws_session* s) {
    ws_server* sv = handle_to_server(s->server);
    if (!sv->auth_callback) return VRIP_SUCCESS;
    // With a callback installed, a peer that brings no authentication is not let in.
    int32_t verdict = ZELT_E_AUTH_DENIED;
    if (s->info.auth_len > 0) {
        ZeltHandle handle;
        zelt_backend_init(&handle);
        zelt_backend_set(&handle, server_handle(sv), ZELT_BACKEND_WS);
        verdict = sv->auth_callback(&handle, s->info.auth_data, s->info.auth_len);
    }
    if (verdict == VRIP_SUCCESS) return VRIP_SUCCESS;
    ZLOG_INFO("session(%p) auth failed\n", static_cast<void*>(s));
    return zelt_auth_refusal(verdict);
}

// This side sends: the local file decides the size.
int32_t prepare_send(ws_session* s) {
    const ZeltIOCallbacks& cb = s->server->callbacks;
    handshake_info& info = s->info;
    void* f = io_open(cb, info.name, ZELT_FILE_DATA_READ);
    int64_t size = 0;
    if (!f) return ZELT_E_NOT_FOUND;
    io_close(cb, f);
    if (io_stat(cb, info.name, ZELT_FILE_DATA_READ, &size) < 0 || size < 0) return ZELT_E_NOT_FOUND;
    info.file_size = static_cast<uint64_t>(size);
    // A resume point beyond the file as it is now: start over rather than send nothing.
    if (info.offset > info.file_size) info.offset = 0;
    if (s->wsi) lws_set_timer_usecs(s->wsi, WS_RATE_TIMER_US);
    ZLOG_INFO("get offset %lld from peer for file %s\n", static_cast<long long>(info.offset),
              info.name);
    s->routine = send_routine;
    return VRIP_SUCCESS;
}

// This side receives: make the file when it is not there, and continue a resume file made
// for this very file.
int32_t prepare_receive(ws_session* s) {
    const ZeltIOCallbacks& cb = s->server->callbacks;
    handshake_info& info = s->info;
    void* f = io_open(cb, info.name, ZELT_FILE_DATA_READ);
    if (f) {
        io_close(cb, f);
    } else {
        DeleteRBMFile(&cb, info.name);
        if (io_create(cb, info.name, static_cast<int64_t>(info.file_size), ZELT_FILE_DATA_READ) < 0)
            return ZELT_E_NOT_FOUND;
    }
    BitmapList* list = LoadRBMFile(&cb, info.name);
    if (list && BitmapListMatches(list, static_cast<int64_t>(info.file_size),
                                  mtu_block_size(static_cast<int32_t>(info.mtu_size)))) {
        s->resume = list;
        info.offset = static_cast<uint64_t>(list->offset);
        ZLOG_INFO("load rbm for %s, offset:%lld\n", info.name,
                  static_cast<long long>(list->offset));
    } else {
        DestroyBitmapList(list);
    }
    s->routine = recv_routine;
    return VRIP_SUCCESS;
}

int32_t respond(ws_session* s, const ws_msg* m, int16_t code, const handshake_info* body) {
    buffer* b = buffer_new();
    if (!b) return ZELT_E_NO_MEMORY;
    if (compose_response(b, &m->header, &m->req, code, body) != 0) {
        buffer_free(b);
        return ZELT_E_NO_MEMORY;
    }
    {
        std::lock_guard<std::mutex> guard(s->send_lock);
        buffer_queue_push(s->send_q, b);
    }
    if (s->wsi) lws_callback_on_writable(s->wsi);
    return VRIP_SUCCESS;
}

// A refusal: the response carries the code and no body; the connection stays until the
// peer leaves or the handshake timer fires.
int32_t refuse(ws_session* s, const ws_msg* m, int32_t code) {
    s->error.store(code);
    return respond(s, m, static_cast<int16_t>(code), nullptr);
}

}  // namespace

int32_t handshake_process(ws_session* s, const ws_msg* m) {
    ws_server* sv = handle_to_server(s->server);
    handshake_info& info = s->info;
    info = handshake_info{};
    info.method = WS_METHOD_UNKNOWN;
    int32_t rc = handshake_parse(m->body, m->body_length, &info);
    if (rc != 0) return rc;
    if ((rc = handshake_check_request(&info)) != 0) return rc;
    ZLOG_DEBUG("Remote method is: %d\n", info.method);
    info.method = info.method == WS_METHOD_PUT ? WS_METHOD_GET : WS_METHOD_PUT;
    ZLOG_INFO("My method is: %d\n", info.method);

    if (!handshake_name_confined(info.name) ||
        info.file_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        ZLOG_ERR("session(%p) refused name or size from peer\n", static_cast<void*>(s));
        return refuse(s, m, ZELT_E_BAD_ARG);
    }
    {
        std::lock_guard<std::mutex> guard(sv->clients.lock);
        std::memcpy(sv->name, info.name, sizeof sv->name);
    }
    if ((rc = authenticate(s)) != 0) return refuse(s, m, rc);
    rc = info.method == WS_METHOD_PUT ? prepare_send(s) : prepare_receive(s);
    if (rc != 0) return refuse(s, m, rc);

    s->handshaken.store(1);
    if (server_add_session(sv, s) != 0) {
        s->handshaken.store(0);
        return refuse(s, m, ZELT_E_NO_MEMORY);
    }
    ZLOG_INFO("session(%p) handshaked ok\n", static_cast<void*>(s));
    ws_client* c = link_to_client(s->link);
    int32_t asked = static_cast<int32_t>(std::min<uint32_t>(info.max_bitrate, INT32_MAX));
    int32_t mine = c->max_bitrate.load();
    if (info.method == WS_METHOD_PUT && asked != 0 && (mine == 0 || asked < mine))
        client_set_bitrate(c, asked);

    handshake_info answer{};
    answer.method = info.method;
    answer.file_size = info.file_size;
    answer.offset = info.offset;
    answer.max_bitrate = static_cast<uint32_t>(std::max(c->max_bitrate.load(), 0));
    if ((rc = respond(s, m, 0, &answer)) != 0) return rc;
    return session_start_data_thread(s);
}
