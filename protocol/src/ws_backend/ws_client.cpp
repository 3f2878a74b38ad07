/*
 * Drives one client from its setup to its release. client_start inspects the local file, creates
 * the library context and its service thread, then blocks; on that thread client_connect opens the
 * connection, and callback_client passes its events to a session. The session enters the client's
 * list only once its handshake answer is accepted, and that is what releases the first wait.
 * client_wait then blocks until no session is open and settles the result. client_close has to
 * stop and join everything before client_free releases the memory.
 */
#include "ws_backend/ws_client.h"

#include <libwebsockets.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "blocks/rbm_file.h"
#include "front/zelt_log.h"
#include "ws_backend/ws_buffer.h"
#include "ws_backend/ws_compose.h"
#include "ws_backend/ws_io.h"
#include "zelt/zelt_error.h"

namespace {

// Milliseconds to microseconds, so the connection and the wait in client_start have the same
// limit.
constexpr lws_usec_t kHandshakeTimerUs = WS_HANDSHAKE_TIMEOUT_MS * 1000LL;
// What the library reads in one turn for a connection: a TLS record's most. Each segment's
// context takes buffers this size from the heaps of the segment's thread and of its loop
// thread, whose arenas keep them once the segment is over: at one message of ours (64 KiB),
// about 1 MiB more in an idle kit after transfers in 4 MiB segments, at no gain in speed.
constexpr unsigned int kServiceBufferBytes = 16384;
// Descriptors a context serves: its one connection and the library's own (its wake-up pipe).
// Without a bound the library sizes its descriptor tables by the process's limit: three of
// 160 KB each at 20000.
constexpr unsigned int kContextDescriptors = 16;

int callback_client(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);

// The library keeps room for one session pointer per connection and hands it to the callback as
// user; the null entry ends the table.
const lws_protocols kClientProtocols[] = {
    {"zelt", callback_client, sizeof(ws_session*), 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// Reads back the pointer make_context stored in the context, so it works even before a connection
// has a session.
ws_client* client_of(lws* wsi) {
    return static_cast<ws_client*>(lws_context_user(lws_get_context(wsi)));
}

// Sets the flag before waking, because client_start tests it again when it wakes; the other order
// could leave it asleep until its time-out.
void connection_lost_early(ws_client* c) {
    c->connect_failed.store(1);
    link_wake(c);
}

// Makes the session and sends the handshake request. The slot is filled only on success, so after
// a failure later callbacks find no session and cannot touch the freed one. The session is not in
// the client's list yet; client_take_answer, set here as its handshake hook, puts it there.
int on_established(ws_client* c, lws* wsi, ws_session** slot) {
    ws_session* s = slot ? session_new(c, &c->loop) : nullptr;
    if (!s) {
        connection_lost_early(c);
        return -1;
    }
    s->handshake = client_take_answer;
    s->running.store(1);
    s->id = c->next_id++;
    ZLOG_DEBUG("session connnected\n");
    if (session_handshake(s, wsi) != 0) {
        session_free(s);
        connection_lost_early(c);
        return -1;
    }
    *slot = s;
    // If no answer comes, LWS_CALLBACK_TIMER lets the session decide whether to give the
    // connection up.
    lws_set_timer_usecs(wsi, kHandshakeTimerUs);
    return 0;
}

// Runs on the service thread. Returning nonzero tells the library to close the connection; the
// slot can be null for events that belong to no connection.
int callback_client(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    auto** slot = static_cast<ws_session**>(user);
    ws_session* s = slot ? *slot : nullptr;
    switch (reason) {
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            return on_established(client_of(wsi), wsi, slot);
        case LWS_CALLBACK_CLIENT_RECEIVE: {
            if (!s) return -1;
            int32_t rc = session_receive(s, wsi, in, len);
            if (rc == 0) return 0;
            ZLOG_ERR("session(%p) process message failed, ret:%d\n", static_cast<void*>(s), rc);
            // This only records the status for the close frame; the return of -1 does the closing.
            lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
            return -1;
        }
        case LWS_CALLBACK_CLIENT_WRITEABLE:
            return s && session_on_writable(s, wsi) < 0 ? -1 : 0;
        case LWS_CALLBACK_TIMER:
            if (!s || session_on_timer(s, wsi) == 0) return 0;
            ZLOG_WARN("session(%p) handshak timeout\n", static_cast<void*>(s));
            lws_set_timer_usecs(wsi, LWS_SET_TIMER_USEC_CANCEL);
            return -1;
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        case LWS_CALLBACK_CLIENT_CLOSED:
            if (s) {
                ZLOG_INFO("session(%p) ws closed\n", static_cast<void*>(s));
                *slot = nullptr;
                // The slot is emptied first, so no later event of this connection reaches the
                // session.
                session_on_closed(s);
            } else if (reason == LWS_CALLBACK_CLIENT_CONNECTION_ERROR) {
                // With no session the connection was never established, and client_start must be
                // woken. A plain close without a session needs no report, as on_established has
                // already made one.
                ZLOG_ERR("client start connect failed: %d\n", ZELT_E_SOCKET);
                connection_lost_early(client_of(wsi));
            }
            return 0;
        default:
            return 0;
    }
}

// Once, on the service thread: open the connection.
void client_connect(void* owner) {
    auto* c = static_cast<ws_client*>(owner);
    lws_client_connect_info ci;
    // Fields left unset must be zero, which the library takes as their defaults.
    std::memset(&ci, 0, sizeof ci);
    ci.context = c->loop.context;
    ci.address = c->address;
    ci.port = c->port;
    ci.path = "/";
    ci.host = c->address;
    ci.origin = c->address;
    ci.ietf_version_or_minus_one = -1;
    ZLOG_DEBUG("connect %s:%d\n", c->address, c->port);
    // On a null result there is no connection to wait for, so the failure is reported at once.
    if (!lws_client_connect_via_info(&ci)) {
        ZLOG_ERR("ws connect failed\n");
        ZLOG_ERR("client start connect failed: %d\n", ZELT_E_SOCKET);
        connection_lost_early(c);
    }
}

void client_turn(void* owner) {
    client_serve(static_cast<ws_client*>(owner));
}

// Copies the list so that callers can stop and join sessions without holding list_lock, which the
// service thread takes in each client_serve turn.
std::vector<ws_session*> sessions_of(ws_client* c) {
    std::vector<ws_session*> all;
    std::lock_guard<std::mutex> guard(c->list_lock);
    for (ws_session* s = c->sessions.head; s; s = s->next) all.push_back(s);
    return all;
}

// A session counts as open only while it runs and has no verdict yet; an empty list gives false.
bool any_open(ws_client* c) {
    std::lock_guard<std::mutex> guard(c->list_lock);
    return c->sessions.find([](ws_session* s) {
        return s->running.load() && s->end_state.load() == WS_END_OPEN;
    }) != nullptr;
}

// Put: the local file's size. Get: the size and offset a matching resume file recorded;
// without a data file any resume file is stale.
int32_t learn_local_file(ws_client* c) {
    const ZeltIOCallbacks& cb = c->callbacks;
    // Opened only to learn whether the data file exists; the handle is closed again on both paths.
    void* f = io_open(cb, c->name, ZELT_FILE_DATA_READ);
    if (c->method == WS_METHOD_PUT) {
        if (!f) return ZELT_E_NOT_FOUND;
        io_close(cb, f);
        int64_t size = 0;
        if (io_stat(cb, c->name, ZELT_FILE_DATA_READ, &size) < 0 || size < 0)
            return ZELT_E_NOT_FOUND;
        c->file_size = static_cast<uint64_t>(size);
        return VRIP_SUCCESS;
    }
    if (!f) {
        DeleteRBMFile(&cb, c->name);
        return VRIP_SUCCESS;
    }
    io_close(cb, f);
    BitmapList* list = LoadRBMFile(&cb, c->name);
    // A record made with another block size does not fit this transfer's blocks, so file_size and
    // offset then keep their values and nothing is resumed from it.
    if (list && BitmapListMatches(list, list->fileSize, c->block_size)) {
        c->file_size = static_cast<uint64_t>(list->fileSize);
        c->offset = static_cast<uint64_t>(list->offset);
        ZLOG_INFO("load rbm for %s, offset:%lld\n", c->name, static_cast<long long>(list->offset));
    }
    DestroyBitmapList(list);
    return VRIP_SUCCESS;
}

// The context opens no listening port, and -1 for both ids leaves the process's user and group as
// they are. Storing c as the user pointer is what client_of relies on.
lws_context* make_context(ws_client* c) {
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = kClientProtocols;
    info.gid = -1;
    info.uid = -1;
    info.user = c;
    info.pt_serv_buf_size = kServiceBufferBytes;
    info.fd_limit_per_thread = kContextDescriptors;
    return lws_create_context(&info);
}

}  // namespace

ws_client* client_new() {
    auto* c = new (std::nothrow) ws_client;
    if (!c) return nullptr;
    // Gives code that knows only the link a way to change the rate.
    c->set_bitrate = [](ws_link* link, int32_t bits_per_second) {
        return client_set_bitrate(link_to_client(link), bits_per_second);
    };
    // Also sets block_size, which learn_local_file compares with a resume file.
    handle_set_mtu_size(c, WS_DEFAULT_MTU);
    token_bucket_init(&c->bucket);
    c->loop.owner = c;
    c->loop.on_start = client_connect;
    c->loop.turn = client_turn;
    return c;
}

ws_loop* client_loop(ws_client* c) {
    return client_is_passive(c) ? c->server_loop : &c->loop;
}

// Returns only when the transfer is over or has failed. The local file is examined before any
// context exists, so a missing file to put ends the call without a connection.
int32_t client_start(ws_client* c, const char* name, int32_t method) {
    ZLOG_DEBUG(" client start , file:%s, method:%d, offset:%lld, size:%lld\n", name ? name : "",
               method, static_cast<long long>(c->offset), static_cast<long long>(c->size));
    // A name cut short would move another file.
    if (!name || !*name || std::strlen(name) > static_cast<size_t>(WS_NAME_MAX))
        return ZELT_E_BAD_ARG;
    // One transfer per handle: its context and service thread are not made twice.
    if (c->loop.context || c->loop.thread.joinable()) return ZELT_E_BUSY;
    std::strcpy(c->name, name);
    c->method = method;
    int32_t rc = learn_local_file(c);
    if (rc != 0) return rc;

    c->loop.context = make_context(c);
    if (!c->loop.context) {
        ZLOG_ERR("create lws context failed\n");
        return ZELT_E_SOCKET;
    }
    if ((rc = ws_loop_start(&c->loop)) != 0) return rc;

    bool answered;
    {
        std::unique_lock<std::mutex> lock(c->wait_lock);
        answered =
            c->wait_cond.wait_for(lock, std::chrono::milliseconds(WS_HANDSHAKE_TIMEOUT_MS), [c] {
                return c->session_count.load() > 0 || c->stop.load() || c->error.load() != 0 ||
                       c->connect_failed.load();
            });
    }
    // The most telling cause comes first: a recorded error, then a stop. A connection that failed
    // early set neither, so it falls through to ZELT_E_TIMEOUT, as does a silent peer.
    if (c->error.load() != 0) return c->error.load();
    if (c->stop.load()) return ZELT_E_SOCKET;
    if (!answered || c->session_count.load() == 0) return ZELT_E_TIMEOUT;

    if (client_wait(c) == WS_END_DONE) return VRIP_SUCCESS;
    int32_t expected = 0;
    // Used only when client_wait found no code of its own; an earlier error stays.
    c->error.compare_exchange_strong(expected, ZELT_E_SEND);
    return c->error.load();
}

// Works in two steps: sleep until no session is open, then give each one a final state and merge
// the results.
int32_t client_wait(ws_client* c) {
    {
        std::unique_lock<std::mutex> lock(c->wait_lock);
        // Tested again after each wake-up, because link_wake is also called for other reasons and
        // condition variables can wake spuriously.
        while (any_open(c)) {
            ZLOG_DEBUG("in client(%p) wait\n", static_cast<void*>(c));
            c->wait_cond.wait(lock);
        }
    }
    int32_t result = 0;
    {
        std::lock_guard<std::mutex> guard(c->list_lock);
        for (ws_session* s = c->sessions.head; s; s = s->next) {
            int32_t open = WS_END_OPEN;
            // Changes only a state that is still open, so a verdict already reached stands. A
            // session that stopped running without one is judged by whether all its data is done.
            s->end_state.compare_exchange_strong(open,
                                                 session_all_done(s) ? WS_END_DONE : WS_END_FAILED);
            // A failed session's own code (time-out, file access) says more than ZELT_E_SEND.
            int32_t expected = 0;
            int32_t e = s->error.load();
            if (e != 0) c->error.compare_exchange_strong(expected, e);
            result = s->end_state.load();
            // Leaves the loop so that a later success cannot hide the failure: done, failed, done
            // gives WS_END_FAILED.
            if (result == WS_END_FAILED) break;
        }
    }
    ZLOG_DEBUG("client(%p) wait over, event:%d\n", static_cast<void*>(c), result);
    return result;
}

// Only signals and joins nothing. The flag is set before the wake so that a client_start still
// waiting for its first session sees it.
int32_t client_stop(ws_client* c) {
    ZLOG_INFO("[ws] client(%p) stop\n", static_cast<void*>(c));
    c->stop.store(1);
    {
        std::lock_guard<std::mutex> guard(c->list_lock);
        for (ws_session* s = c->sessions.head; s; s = s->next) session_stop(s);
    }
    link_wake(c);
    return VRIP_SUCCESS;
}

// The order matters: bar new sessions, signal the present ones, end an active client's service
// thread, and only then list the sessions again and join them. A passive client leaves the
// server's lists last.
int32_t client_close(ws_client* c) {
    ZLOG_INFO("client(%p) close start\n", static_cast<void*>(c));
    if (client_is_passive(c)) {
        // From now on a new connection for this name gets a client of its own.
        std::lock_guard<std::mutex> guard(c->server_queue->lock);
        c->closing.store(1);
    }
    for (ws_session* s : sessions_of(c)) session_stop(s);
    // An active client's context goes with its service thread, and every connection with it.
    if (!client_is_passive(c)) ws_loop_stop(&c->loop);
    // Taken again: until it ended, the service thread could still add a session whose
    // handshake answer was on its way, and that session's data thread must be joined too.
    const std::vector<ws_session*> all = sessions_of(c);
    // A loop that has ended delivers no more close events, so each session is told here before
    // session_close.
    if (ws_loop_ended(client_loop(c))) {
        for (ws_session* s : all) session_on_closed(s);
    }
    for (ws_session* s : all) session_close(s);
    ZLOG_INFO("client(%p) all sessions close\n", static_cast<void*>(c));
    if (client_is_passive(c)) accept_queue_remove(c->server_queue, c);
    ZLOG_INFO("client(%p) close end\n", static_cast<void*>(c));
    return VRIP_SUCCESS;
}

// Sessions point back to the client through link, so their threads must have ended before this
// runs.
void client_free(ws_client* c) {
    if (!c) return;
    ZLOG_DEBUG("client(%p) star to free\n", static_cast<void*>(c));
    {
        std::lock_guard<std::mutex> guard(c->list_lock);
        while (ws_session* s = c->sessions.pop_front()) session_free(s);
    }
    ZLOG_DEBUG("client(%p) freed\n", static_cast<void*>(c));
    delete c;
}

void client_add_session(ws_client* c, ws_session* s) {
    // A passive client takes its transfer from its first session; the others join it.
    if (client_is_passive(c) && c->session_count.load() == 0) {
        // Must come before the key is made below, which takes c->name.
        std::memcpy(c->name, s->info.name, sizeof c->name);
        c->method = s->info.method;
        c->file_size = s->info.file_size;
        // An MTU of 0 means the peer named none, and the client keeps the one it has.
        if (s->info.mtu_size != 0) handle_set_mtu_size(c, static_cast<int32_t>(s->info.mtu_size));
    }
    s->link = c;
    s->encrypt_type = c->encrypt_type;
    if (s->encrypt_type != 0) zelt_generate_encrypt_key(s->encrypt_type, c->name, s->key, s->iv);
    std::lock_guard<std::mutex> guard(c->list_lock);
    // Numbered under the lock; an active client's session got its number in on_established.
    if (client_is_passive(c)) s->id = c->next_id++;
    c->sessions.push_back(s);
    // Raised after the push: client_start waits for this count, and client_wait must then find the
    // session in the list.
    c->session_count.fetch_add(1);
}

// A sender limits itself through its token bucket, while a receiver has to ask its peer. Negative
// values become 0, which is no limit.
int32_t client_set_bitrate(ws_client* c, int32_t bits_per_second) {
    bits_per_second = std::max(bits_per_second, 0);
    ZLOG_INFO("client(%p, method:%d) set max bitrate:%d\n", static_cast<void*>(c), c->method,
              bits_per_second);
    // Stored even when no session exists yet; client_take_answer reads it when the two ends' rates
    // are reconciled.
    c->max_bitrate.store(bits_per_second);
    ws_session* first;
    {
        std::lock_guard<std::mutex> guard(c->list_lock);
        first = c->sessions.head;
    }
    if (!first) return VRIP_SUCCESS;
    if (c->method == WS_METHOD_PUT) {
        std::lock_guard<std::mutex> guard(c->bucket_lock);
        token_bucket_set_bitrate(&c->bucket, static_cast<uint64_t>(bits_per_second));
        return VRIP_SUCCESS;
    }
    if (!first->running.load()) return VRIP_SUCCESS;
    // A receiver asks its peer to send no faster.
    buffer* b = buffer_new();
    if (!b) return ZELT_E_NO_MEMORY;
    // fetch_add returns the number before the increment: with seq at 7, this request carries 7 and
    // the next one 8.
    compose_request(b, WS_REQ_ADJUST_BITRATE, first->seq.fetch_add(1), bits_per_second, nullptr);
    ZLOG_DEBUG("send to peer maxbitrate: %d\n", bits_per_second);
    return session_send_buf(first, b, false);
}

int32_t client_get_stat(ws_client* c, TransferStat* stat) {
    if (!c || !stat) return ZELT_E_BAD_ARG;
    std::memset(stat, 0, sizeof *stat);
    int64_t rate = 0;
    std::lock_guard<std::mutex> guard(c->list_lock);
    for (ws_session* s = c->sessions.head; s; s = s->next) {
        std::lock_guard<std::mutex> stat_guard(s->stat_lock);
        stat->bytesDone += s->stat.bytesDone;
        stat->wireBytes += s->stat.wireBytes;
        stat->payloadBytes += s->stat.payloadBytes;
        rate += s->stat.rate;
    }
    // Summed in 64 bits and then capped: two sessions at 1500000000 each make 3000000000, which is
    // reported as 2147483647.
    stat->rate = static_cast<int32_t>(std::min<int64_t>(rate, INT32_MAX));
    return VRIP_SUCCESS;
}

// Refills the bucket before serving the sessions, all with the same clock reading. The bucket lock
// is released before list_lock is taken, since no other lock may be taken under it.
void client_serve(ws_client* c) {
    uint32_t now = link_now_ms(c);
    if (c->method == WS_METHOD_PUT) {
        std::lock_guard<std::mutex> guard(c->bucket_lock);
        // A last of 0 marks a bucket whose clock has not started, so there is no elapsed time to
        // credit.
        if (c->bucket.last != 0) token_bucket_update(&c->bucket, now);
    }
    std::lock_guard<std::mutex> guard(c->list_lock);
    for (ws_session* s = c->sessions.head; s; s = s->next) session_serve(s, now);
}
