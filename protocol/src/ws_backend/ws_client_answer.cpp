// The active side's part of the handshake: the peer's answer to our request. On agreement
// the session joins its client, the rates of both ends are reconciled and the data thread
// starts.
#include <libwebsockets.h>

#include <algorithm>
#include <limits>

#include "front/zelt_log.h"
#include "ws_backend/ws_client.h"
#include "ws_backend/ws_io.h"
#include "zelt/zelt_error.h"

namespace {

// Records a failure of the handshake answer in the session and its client.
int32_t fail_handshake(ws_session* s, ws_client* c, int32_t code) {
    s->error.store(code);
    int32_t expected = 0;
    c->error.compare_exchange_strong(expected, code);
    link_wake(c);
    return code;
}

}  // namespace

int32_t client_take_answer(ws_session* s, const ws_msg* m) {
    ws_client* c = link_to_client(s->link);
    if (m->rsp.code != 0) return fail_handshake(s, c, m->rsp.code);

    // An agreement must say what is agreed: the peer's file size and where data starts.
    handshake_info peer{};
    if (m->body_length <= 0 || handshake_parse(m->body, m->body_length, &peer) != 0 ||
        peer.offset > peer.file_size ||
        peer.file_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return fail_handshake(s, c, ZELT_E_HANDSHAKE);

    const bool sends = session_sends(s);
    if (sends && s->wsi) lws_set_timer_usecs(s->wsi, WS_RATE_TIMER_US);
    s->info.file_size = peer.file_size;
    s->info.offset = peer.offset;
    s->info.max_bitrate = peer.max_bitrate;
    if (sends) {
        ZLOG_INFO("get offset %llu from peer for file %s, file_size:%llu\n",
                  static_cast<unsigned long long>(peer.offset), s->info.name,
                  static_cast<unsigned long long>(peer.file_size));
        int32_t mine = c->max_bitrate.load();
        int32_t theirs = static_cast<int32_t>(std::min<uint32_t>(peer.max_bitrate, INT32_MAX));
        if (theirs != 0 && (mine == 0 || mine > theirs)) client_set_bitrate(c, theirs);
    }
    s->handshaken.store(1);
    client_add_session(c, s);
    int32_t remembered = s->peer_bitrate.exchange(0);
    int32_t mine = c->max_bitrate.load();
    if (remembered > 0 && (mine == 0 || remembered < mine)) client_set_bitrate(c, remembered);
    link_wake(c);

    if (!sends) {
        void* f = io_open(c->callbacks, s->info.name, ZELT_FILE_DATA_READ);
        if (f) {
            io_close(c->callbacks, f);
        } else if (io_create(c->callbacks, s->info.name, static_cast<int64_t>(s->info.file_size),
                             ZELT_FILE_DATA_READ) < 0) {
            s->error.store(ZELT_E_FILE_ACCESS);
            return ZELT_E_FILE_ACCESS;
        }
    }
    s->routine = sends ? send_routine : recv_routine;
    return session_start_data_thread(s);
}
