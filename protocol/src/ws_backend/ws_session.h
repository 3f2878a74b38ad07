// One WebSocket connection carrying one transfer. On the active side it belongs to the
// client that connected; on the passive side first to the server that took the connection
// and, once hand-shaken, to a passive client of that server.
//
// Threads: the owning loop's service thread runs every connection event, message, write and
// timer (and alone touches `wsi`); the session's data thread (sending or receiving) moves
// the file; the application's thread stops and closes. Locks: send-queue, receive-queue and
// statistics locks are leaves; the client's session-list lock may be held around the
// receive-queue and statistics locks, never the other way round.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "blocks/bitmap.h"
#include "ws_backend/ws_buffer.h"
#include "ws_backend/ws_handshake.h"
#include "ws_backend/ws_link.h"
#include "ws_backend/ws_message.h"
#include "zelt/zelt.h"
#include "zsys/ossem.h"
#include "zsys/payload_cipher.h"

struct lws;
struct ws_loop;

constexpr int64_t WS_QUEUE_HIGH = 52428800;  // 50 MiB: producers wait, receiving stops
constexpr int64_t WS_QUEUE_LOW = 20971520;   // 20 MiB: receiving starts again
constexpr uint32_t WS_HANDSHAKE_TIMEOUT_MS = 5000;
constexpr uint32_t WS_STALL_TIMEOUT_MS = 5000;  // a connected peer that moves nothing
constexpr int64_t WS_RATE_TIMER_US = 1000000;   // a sender publishes its rate every second

enum ws_end_state : int32_t { WS_END_OPEN = 0, WS_END_DONE = 1, WS_END_FAILED = 2 };

struct ws_session {
    ws_handle* server = nullptr;  // the server that took the connection (passive side)
    ws_link* link = nullptr;      // its client; a passive session's once hand-shaken
    ws_loop* loop = nullptr;      // service loop of the connection (wake target)
    // The owner's part of the handshake: the server answers a passive session's request,
    // the client takes the answer to an active session's. Set by whoever made the session.
    int32_t (*handshake)(ws_session* s, const ws_msg* m) = nullptr;
    int32_t id = 0;
    std::atomic<int32_t> closing{0};  // the next service turn ends the connection
    std::atomic<int32_t> running{0};  // from connection until it closes
    std::atomic<int32_t> handshaken{0};
    lws* wsi = nullptr;  // service thread only; null once closed
    handshake_info info{};
    std::atomic<uint16_t> seq{0};  // next request sequence number

    buffer_queue* send_q = nullptr;
    buffer_queue* recv_q = nullptr;
    std::mutex send_lock;
    std::condition_variable send_cond;
    std::mutex recv_lock;
    std::condition_variable recv_cond;
    std::atomic<int32_t> rx_paused{0};  // receiving switched off at the high mark
    buffer* rx_msg = nullptr;           // service thread: the message being reassembled

    os_sem close_sem;                  // posted once the connection has closed
    std::atomic<int32_t> detached{0};  // the close has been handled
    std::thread data_thread;
    void (*routine)(ws_session*) = nullptr;
    std::atomic<int32_t> send_done{0};
    std::atomic<int32_t> end_state{WS_END_OPEN};
    std::atomic<int32_t> error{0};
    std::atomic<uint32_t> progress_ms{0};  // clock of the last sign of life of the transfer

    std::mutex stat_lock;
    TransferStat stat{};

    // Rate: the sending side's service thread or the receiving side's data thread.
    struct timeval rate_base {};
    uint32_t rate_time = 0;
    uint64_t rate_bits = 0;
    uint64_t rate = 0;

    BitmapList* resume = nullptr;  // a receiver's resume list
    std::atomic<int32_t> peer_bitrate{0};
    int32_t encrypt_type = 0;
    uint8_t key[kSessionKeyBytes] = {};
    uint8_t iv[kSessionKeyBytes] = {};
    ws_session* next = nullptr;  // link in the client's session list
};

// A new session (link null on the passive side) with its queues, semaphore and default
// keys; null when memory runs out. Service thread.
ws_session* session_new(ws_link* link, ws_loop* loop);
// Frees the session and everything it owns. Its data thread must have been joined and its
// connection closed; whichever thread owns it last.
void session_free(ws_session* s);
inline bool session_is_passive(const ws_session* s) {
    return s->server != nullptr;
}
inline bool session_sends(const ws_session* s) {
    return s->info.method == WS_METHOD_PUT;
}
// Whether every byte of the file has been moved (bytes done equal the file size). Any thread.
bool session_all_done(ws_session* s);

// Active side, service thread: queues the handshake request. 0 or ZELT_E_NO_MEMORY.
int32_t session_handshake(ws_session* s, lws* wsi);
// Service thread: one piece of a received WebSocket message; a whole message is handled.
// 0, or an error on which the caller closes the connection.
int32_t session_receive(ws_session* s, lws* wsi, const void* in, size_t len);
// Service thread: the connection has closed (or the context is going away).
void session_on_closed(ws_session* s);
// Service thread: the session's timer fired. -1 closes the connection.
int32_t session_on_timer(ws_session* s, lws* wsi);
// Service thread: whether the session has something it may write now.
bool session_need_write(ws_session* s);
// Service thread: writes one queued message. -1 closes the connection.
int32_t session_on_writable(ws_session* s, lws* wsi);
// Service thread: a stalled but connected peer, nothing written or received for
// WS_STALL_TIMEOUT_MS although the session itself is not what holds the transfer back, ends
// the transfer with ZELT_E_TIMEOUT (a sender that wrote every byte just closes).
void session_check_progress(ws_session* s, uint32_t now_ms);
// Service thread, under the client's session-list lock: the per-session part of a service
// turn (writable requests, receive flow, the progress check).
void session_serve(ws_session* s, uint32_t now_ms);
// Any thread: queues a message (tail, or head when `at_head`) and wakes the service thread.
// ZELT_E_BAD_ARG for a null or empty buffer, else 0; the queue then owns the buffer.
int32_t session_send_buf(ws_session* s, buffer* b, bool at_head);
// The smoothed rate: on the service thread for a sender, the data thread for a receiver.
void session_calc_bitrate(ws_session* s);
// Publishes the current rate into the statistics (same thread as session_calc_bitrate).
void session_publish_rate(ws_session* s);
// Any thread: asks the connection to end at the next service turn.
void session_stop(ws_session* s);
// Application thread: stops, waits until the connection has closed, joins the data thread.
void session_close(ws_session* s);
// The session's clock (milliseconds, monotonic). Any thread.
uint32_t session_now_ms();

// Service thread: starts the chosen data routine on its own thread. 0 or ZELT_E_NO_MEMORY.
int32_t session_start_data_thread(ws_session* s);
// The data thread bodies (ws_session_data.cpp), each on the session's own data thread.
void send_routine(ws_session* s);
void recv_routine(ws_session* s);
