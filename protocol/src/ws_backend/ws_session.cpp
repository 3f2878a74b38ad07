/*
 * Carries one connection from handshake to close. Incoming pieces are reassembled and parsed in
 * session_receive, then go to the handshake, the rate change or the receive queue; outgoing
 * messages wait in the send queue for a writable turn. The service thread does the socket work,
 * and other threads reach it by filling a queue or setting `closing` and waking the loop.
 * session_serve then asks for the turn in which session_on_writable sends or ends the connection,
 * and session_on_closed frees an unshaken session or releases the thread waiting in session_close.
 */
#include "ws_backend/ws_session.h"

#include <libwebsockets.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "front/zelt_log.h"
#include "v2_backend/block_pool.h"
#include "ws_backend/ws_compose.h"
#include "ws_backend/ws_loop.h"
#include "ws_backend/ws_message.h"
#include "zelt/zelt_error.h"
#include "zsys/ostime.h"

namespace {

// Service thread: queues a message and asks for the writable turn that sends it.
void queue_and_ask(ws_session* s, buffer* b) {
    {
        std::lock_guard<std::mutex> guard(s->send_lock);
        buffer_queue_push(s->send_q, b);
    }
    if (s->wsi) lws_callback_on_writable(s->wsi);
}

// Whether the client's bucket lets a message of `len` bytes out now.
bool bucket_grants(ws_link* c, int32_t len) {
    std::lock_guard<std::mutex> guard(c->bucket_lock);
    // A bucket whose `last` is still 0 lets nothing out. No tokens are taken here;
    // session_on_writable charges them after the write.
    return c->bucket.last != 0 && token_bucket_can_consume(&c->bucket, len) > 0;
}

// While this side sends, the peer can lower a limit but not raise it: with 8000 in force, 5000 is
// taken and 9000 ignored. A current limit of 0 gives way to whatever value arrives. Without a
// link, or when receiving, the value is just kept in `peer_bitrate`.
int32_t adjust_bitrate_process(ws_session* s, const ws_msg* m) {
    int32_t value = m->req.value;
    ws_link* c = s->link;
    if (!c || c->method == WS_METHOD_GET) {
        s->peer_bitrate.store(value);
    } else {
        int32_t current = c->max_bitrate.load();
        if (current == 0 || (value > 0 && value < current)) link_set_bitrate(c, value);
    }
    buffer* b = buffer_new();
    if (!b) return ZELT_E_NO_MEMORY;
    compose_response(b, &m->header, &m->req, 0, nullptr);
    queue_and_ask(s, b);
    return VRIP_SUCCESS;
}

int32_t session_process_req(ws_session* s, const ws_msg* m) {
    if (session_is_passive(s) && !s->handshaken.load()) {
        if (m->req.kind != WS_REQ_HANDSHAKE) return ZELT_E_BAD_ARG;
        return s->handshake(s, m);
    }
    if (m->req.kind == WS_REQ_ADJUST_BITRATE) return adjust_bitrate_process(s, m);
    return ZELT_E_BAD_ARG;
}

// Active side: an answer to one of our requests; the client takes the handshake's.
int32_t session_process_rsp(ws_session* s, const ws_msg* m) {
    ZLOG_INFO("session(%p) handle rsp:%d code:%d\n", static_cast<void*>(s), m->rsp.kind,
              m->rsp.code);
    if (m->rsp.kind != WS_REQ_HANDSHAKE) return m->rsp.code;
    // Only an active session still waiting for its answer takes one.
    if (session_is_passive(s) || !s->link || s->handshaken.load()) return ZELT_E_HANDSHAKE;
    return s->handshake(s, m);
}

// Receiving side: queues the whole message (the receiving thread skips its header).
int32_t session_process_data(ws_session* s, buffer* msg) {
    // A refused buffer is freed here because session_process_message does not free data messages;
    // once pushed, it belongs to the queue.
    if (!s->handshaken.load() || session_sends(s)) {
        buffer_free(msg);
        return ZELT_E_BAD_ARG;
    }
    std::lock_guard<std::mutex> guard(s->recv_lock);
    buffer_queue_push(s->recv_q, msg);
    s->recv_cond.notify_all();
    // Reading stops above 50 MiB and session_serve resumes it at 20 MiB or less; the gap avoids
    // switching with every message. `rx_paused` also tells session_check_progress that the silence
    // is ours.
    if (s->recv_q->bytes > WS_QUEUE_HIGH && !s->rx_paused.load() && s->wsi) {
        ZLOG_WARN("session(%p) rx flow control 0\n", static_cast<void*>(s));
        lws_rx_flow_control(s->wsi, 0);
        s->rx_paused.store(1);
    }
    return VRIP_SUCCESS;
}

// Requests, answers and messages that do not parse are freed here after handling. A data message
// hands its buffer on, so that branch returns without touching it again.
int32_t session_process_message(ws_session* s, buffer* msg) {
    s->progress_ms.store(session_now_ms());
    ws_msg m;
    int32_t rc = ws_msg_parse(msg->data, msg->len, &m);
    if (rc == 0) {
        switch (m.header.type) {
            case WS_MSG_REQ:
                rc = session_process_req(s, &m);
                break;
            case WS_MSG_RSP:
                rc = session_process_rsp(s, &m);
                break;
            default:
                return session_process_data(s, msg);
        }
    }
    buffer_free(msg);
    return rc;
}

}  // namespace

// Silence counts against the peer only when this side could go on. A receiver is itself the cause
// while its reading is paused; a sender is while its queue is empty before `send_done`, or while
// the bucket holds back the first message. The clock then restarts at `now`, so the peer gets the
// full 5 seconds once the hold is over.
void session_check_progress(ws_session* s, uint32_t now) {
    if (!s->handshaken.load() || s->end_state.load() != WS_END_OPEN || s->closing.load()) return;
    bool waiting_on_us;
    if (!session_sends(s)) {
        waiting_on_us = s->rx_paused.load() != 0;
    } else {
        int32_t head_len = 0;
        {
            std::lock_guard<std::mutex> guard(s->send_lock);
            if (buffer* head = buffer_queue_peek(s->send_q)) head_len = head->len;
        }
        waiting_on_us = head_len == 0 ? !s->send_done.load() : !bucket_grants(s->link, head_len);
    }
    if (waiting_on_us) {
        s->progress_ms.store(now);
        return;
    }
    // Signed: the data thread may have stamped progress after `now` was read.
    const auto idle = static_cast<int32_t>(now - s->progress_ms.load());
    // With `now` at 10000 and a stamp of 10003, idle is -3 rather than a huge unsigned number.
    // Exactly 5000 ms still passes; 5001 does not.
    if (idle <= static_cast<int32_t>(WS_STALL_TIMEOUT_MS)) return;
    if (!session_sends(s) || !session_all_done(s)) {
        ZLOG_ERR("session(%p) no progress for %d ms\n", static_cast<void*>(s), idle);
        int32_t expected = 0;
        s->error.compare_exchange_strong(expected, ZELT_E_TIMEOUT);
    }
    // A sender that wrote everything and whose peer never closed is done all the same.
    s->closing.store(1);
}

bool session_all_done(ws_session* s) {
    std::lock_guard<std::mutex> guard(s->stat_lock);
    return static_cast<uint64_t>(s->stat.bytesDone) == s->info.file_size;
}

// The 32-bit count wraps after about 49.7 days, so compare stamps by their difference, not by
// size.
uint32_t session_now_ms() {
    static const struct timeval zero {};
    return TimeNowJiffies(&zero);
}

ws_session* session_new(ws_link* link, ws_loop* loop) {
    auto* s = new (std::nothrow) ws_session;
    if (!s) return nullptr;
    HoldBlockPool();  // its message buffers' blocks
    s->link = link;
    s->loop = loop;
    s->send_q = buffer_queue_new();
    s->recv_q = buffer_queue_new();
    if (!s->send_q || !s->recv_q) {
        buffer_queue_free(s->send_q);
        buffer_queue_free(s->recv_q);
        delete s;
        ReleaseBlockPool();
        return nullptr;
    }
    os_sem_init(&s->close_sem, 0, 0);
    zelt_default_session_keys(s->key, s->iv);
    s->progress_ms.store(session_now_ms());
    return s;
}

// ReleaseBlockPool stays last because the queues and `rx_msg` still hold blocks until they are
// freed. The data thread must be joined first: destroying a joinable std::thread calls
// std::terminate.
void session_free(ws_session* s) {
    if (!s) return;
    ZLOG_DEBUG("session(%p) free\n", static_cast<void*>(s));
    {
        std::lock_guard<std::mutex> guard(s->send_lock);
        buffer_queue_free(s->send_q);
        s->send_q = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(s->recv_lock);
        buffer_queue_free(s->recv_q);
        s->recv_q = nullptr;
    }
    os_sem_destroy(&s->close_sem);
    DestroyBitmapList(s->resume);
    buffer_free(s->rx_msg);
    delete s;
    ReleaseBlockPool();
}

// The request names this side's own method; the server's handshake_process takes the opposite one,
// so PUT here makes the server receive.
int32_t session_handshake(ws_session* s, lws* wsi) {
    ws_link* c = s->link;
    handshake_info& info = s->info;
    info = handshake_info{};
    info.method = c->method;
    std::memcpy(info.name, c->name, sizeof info.name);
    info.file_size = c->file_size;
    info.offset = c->offset;
    info.size = c->size;
    if (c->auth.length > 0) {
        info.auth_len = std::min(c->auth.length, WS_AUTH_MAX);
        std::memcpy(info.auth_data, c->auth.data, static_cast<size_t>(info.auth_len));
    }
    info.max_bitrate = static_cast<uint32_t>(std::max(c->max_bitrate.load(), 0));
    info.mtu_size = static_cast<uint32_t>(std::max(c->mtu_size, 0));

    buffer* b = buffer_new();
    if (!b) return ZELT_E_NO_MEMORY;
    if (compose_request(b, WS_REQ_HANDSHAKE, s->seq.fetch_add(1), 0, &info) != 0) {
        buffer_free(b);
        return ZELT_E_NO_MEMORY;
    }
    // Must precede queue_and_ask, which requests a write turn only when `wsi` is set.
    s->wsi = wsi;
    queue_and_ask(s, b);
    return VRIP_SUCCESS;
}

int32_t session_receive(ws_session* s, lws* wsi, const void* in, size_t len) {
    if (!s->rx_msg && !(s->rx_msg = buffer_new())) return ZELT_E_NO_MEMORY;
    if (len > 0) {
        // Nothing of ours is larger than one buffer; a longer message is not a message.
        if (len > static_cast<size_t>(buffer_space(s->rx_msg))) return ZELT_E_HANDSHAKE;
        buffer_input(s->rx_msg, in, static_cast<int32_t>(len));
    }
    // The library may hand one message over in several pieces.
    if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) > 0) return 0;
    buffer* msg = s->rx_msg;
    // Detached before handling, because the message is freed or queued there; a pointer left
    // behind would be freed again in session_free.
    s->rx_msg = nullptr;
    return session_process_message(s, msg);
}

// For a hand-shaken session `detached` turns a repeated call into nothing. An unshaken one is
// freed here, so the caller must drop its pointer.
void session_on_closed(ws_session* s) {
    if (s->detached.exchange(1)) return;
    s->wsi = nullptr;
    s->running.store(0);
    if (!s->handshaken.load()) {
        // Never hand-shaken: nothing else refers to it. An active client learns at once
        // that its connection is gone.
        if (!session_is_passive(s) && s->link) {
            s->link->connect_failed.store(1);
            link_wake(s->link);
        }
        session_free(s);
        return;
    }
    {
        // `running` is already 0, so a thread that tests it under this lock either sees that or is
        // already waiting and gets the wake-up.
        std::lock_guard<std::mutex> guard(s->send_lock);
        s->send_cond.notify_all();
    }
    {
        std::lock_guard<std::mutex> guard(s->recv_lock);
        s->recv_cond.notify_all();
    }
    if (s->link) link_wake(s->link);
    // Stays last: once this is posted, session_close can return and the session may be freed.
    os_sem_post(&s->close_sem);
}

int32_t session_on_timer(ws_session* s, lws* wsi) {
    // Before the handshake the timer is its deadline. Afterwards a sender re-arms it, so its rate
    // also falls when nothing is written; a receiver lets it lapse.
    if (!s->handshaken.load()) return -1;
    if (session_sends(s)) {
        session_calc_bitrate(s);
        session_publish_rate(s);
        lws_set_timer_usecs(wsi, WS_RATE_TIMER_US);
    }
    return 0;
}

// `closing` needs a turn even with an empty queue. The bucket holds back only a hand-shaken
// sender; handshake messages and a receiver's answers pass regardless.
bool session_need_write(ws_session* s) {
    if (!s->wsi) return false;
    if (s->closing.load()) return true;
    int32_t head_len = 0;
    {
        std::lock_guard<std::mutex> guard(s->send_lock);
        if (buffer* head = buffer_queue_peek(s->send_q)) head_len = head->len;
    }
    if (head_len == 0) return false;
    if (!s->handshaken.load() || !session_sends(s) || !s->link) return true;
    return bucket_grants(s->link, head_len);
}

int32_t session_on_writable(ws_session* s, lws* wsi) {
    const bool closing = s->closing.load();
    if (closing) {
        // What the peer still has to hear (a handshake answer: a transfer of nothing can be
        // over before it is sent) goes out before the close; queued data does not.
        bool control_first;
        {
            std::lock_guard<std::mutex> guard(s->send_lock);
            buffer* head = buffer_queue_peek(s->send_q);
            control_first = head && head->data[2] != WS_MSG_DATA;
        }
        if (!control_first) {
            int32_t open = WS_END_OPEN;
            s->end_state.compare_exchange_strong(open,
                                                 session_all_done(s) ? WS_END_DONE : WS_END_FAILED);
            if (s->link) link_wake(s->link);
            return -1;
        }
    } else if (!session_need_write(s)) {
        return 0;
    }
    buffer* b;
    {
        std::lock_guard<std::mutex> guard(s->send_lock);
        b = buffer_queue_pop(s->send_q);
        s->send_cond.notify_all();
    }
    if (!b) return 0;
    // A client's frames are masked in place by the write: read the type before.
    const bool data = b->data[2] == WS_MSG_DATA;
    // lws_write builds the frame header in the LWS_PRE bytes ahead of the pointer, so `data` needs
    // that room before it.
    int n = lws_write(wsi, b->data, static_cast<size_t>(b->len), LWS_WRITE_BINARY);
    if (n < 1) {
        lws_close_reason(wsi, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION, nullptr, 0);
        buffer_free(b);
        return -1;
    }
    n = std::min(n, b->len);
    s->progress_ms.store(session_now_ms());
    if (data && n > WS_MSG_HEADER_SIZE) {
        // The message header is left out so that `bytesDone` can be compared with the file size;
        // `wireBytes` includes it. A payload of 1000 bytes adds 8000 bits to the rate.
        int64_t payload = n - WS_MSG_HEADER_SIZE;
        s->rate_bits += static_cast<uint64_t>(payload) * 8;
        session_calc_bitrate(s);
        std::lock_guard<std::mutex> guard(s->stat_lock);
        s->stat.bytesDone += payload;
        s->stat.payloadBytes += payload;
        s->stat.wireBytes += n;
        s->stat.rate = static_cast<int32_t>(std::min<uint64_t>(s->rate, INT32_MAX));
    } else {
        std::lock_guard<std::mutex> guard(s->stat_lock);
        s->stat.wireBytes += n;
    }
    if (s->link) {
        std::lock_guard<std::mutex> guard(s->link->bucket_lock);
        token_bucket_consume(&s->link->bucket, n);
    }
    // While closing, a further turn sends the next control message or ends the connection. If the
    // bucket refuses, session_serve asks again on a later turn.
    if (closing || session_need_write(s)) lws_callback_on_writable(wsi);
    buffer_free(b);
    return 0;
}

void session_serve(ws_session* s, uint32_t now_ms) {
    if (!s->wsi) return;
    session_check_progress(s, now_ms);
    // Tested after the progress check, which may have just set it. The asynchronous kill leaves
    // the close to the loop instead of running it inside this call, under the session-list lock.
    if (s->closing.load()) {
        // A peer that stopped reading never lets the closing write turn come: cut the
        // connection instead of waiting on it.
        if (lws_send_pipe_choked(s->wsi))
            lws_set_timeout(s->wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
        else
            lws_callback_on_writable(s->wsi);
        return;
    }
    if (session_need_write(s)) lws_callback_on_writable(s->wsi);
    if (s->handshaken.load() && !session_sends(s) && s->rx_paused.load()) {
        std::lock_guard<std::mutex> guard(s->recv_lock);
        if (s->recv_q->bytes <= WS_QUEUE_LOW) {
            lws_rx_flow_control(s->wsi, 1);
            s->rx_paused.store(0);
        }
    }
}

int32_t session_send_buf(ws_session* s, buffer* b, bool at_head) {
    if (!s || !b || b->len <= 0) return ZELT_E_BAD_ARG;
    {
        std::lock_guard<std::mutex> guard(s->send_lock);
        if (at_head)
            buffer_queue_push_head(s->send_q, b);
        else
            buffer_queue_push(s->send_q, b);
    }
    // Callers may be on any thread, but `wsi` belongs to the service thread, so the write turn is
    // left for session_serve to request.
    ws_loop_wake(s->loop);
    return VRIP_SUCCESS;
}

// The first call only sets the start time, with 0 meaning unset. After at least 1000 ms the new
// rate weighs 3/5 against 2/5 for the old: 8000000 bits in 2000 ms give 4000000, which turns a
// rate of 2000000 into 3200000. A rate of 0 takes the new value whole.
void session_calc_bitrate(ws_session* s) {
    uint32_t now = TimeNowJiffies(&s->rate_base);
    if (s->rate_time == 0) {
        s->rate_time = now ? now : 1;
        return;
    }
    uint32_t elapsed = now - s->rate_time;
    if (elapsed < 1000) return;
    uint64_t instant = s->rate_bits * 1000 / elapsed;
    s->rate = s->rate == 0 ? instant : s->rate * 2 / 5 + instant * 3 / 5;
    s->rate_time = now;
    s->rate_bits = 0;
}

void session_publish_rate(ws_session* s) {
    std::lock_guard<std::mutex> guard(s->stat_lock);
    s->stat.rate = static_cast<int32_t>(std::min<uint64_t>(s->rate, INT32_MAX));
}

void session_stop(ws_session* s) {
    ZLOG_INFO("session(%p) stop\n", static_cast<void*>(s));
    s->closing.store(1);
    ws_loop_wake(s->loop);
}

// Call it once, on a hand-shaken session: session_on_closed frees others without posting, and
// posts only once. On the service thread it would wait for itself.
void session_close(ws_session* s) {
    void* client = s->link;
    ZLOG_DEBUG("session(%p) of client(%p) close step 1\n", static_cast<void*>(s), client);
    s->closing.store(1);
    ws_loop_wake(s->loop);
    ZLOG_DEBUG("session(%p) of client(%p) close step 2\n", static_cast<void*>(s), client);
    os_sem_wait(&s->close_sem);
    ZLOG_DEBUG("session(%p) of client(%p) close step 3\n", static_cast<void*>(s), client);
    if (s->data_thread.joinable()) s->data_thread.join();
    ZLOG_DEBUG("session(%p) of client(%p) close over\n", static_cast<void*>(s), client);
}

// `routine` must be chosen beforehand, as prepare_send and prepare_receive do. If the start fails,
// `data_thread` is not joinable and session_close skips the join.
int32_t session_start_data_thread(ws_session* s) {
    try {
        s->data_thread = std::thread(s->routine, s);
    } catch (const std::system_error&) {
        s->error.store(ZELT_E_NO_MEMORY);
        return ZELT_E_NO_MEMORY;
    }
    return VRIP_SUCCESS;
}
