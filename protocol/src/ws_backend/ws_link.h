// What a session shares with the client it belongs to: the transfer's settings (the handle's,
// and the method, name and sizes), the client's failure code and the wake-up of its waits,
// and the token bucket that paces a sender. Every client is a link; a session reaches its
// client only through this part of it.
//
// Locks: the wait lock is taken before the client's session-list lock and never while
// holding it; the bucket lock is a leaf.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ws_backend/token_bucket.h"
#include "ws_backend/ws_handle.h"
#include "ws_backend/ws_handshake.h"

struct ws_link : ws_handle {
    ws_link() : ws_handle(WS_KIND_CLIENT) {}

    std::atomic<int32_t> error{0};  // a refusal code from the handshake, or the failure
    std::mutex wait_lock;
    std::condition_variable wait_cond;
    std::atomic<int32_t> connect_failed{0};  // the connection ended before its handshake

    std::mutex bucket_lock;
    token_bucket bucket{};
    struct timeval clock_base {};

    int32_t method = WS_METHOD_GET;
    char name[WS_NAME_MAX + 1] = {};
    uint64_t file_size = 0;
    uint64_t offset = 0;
    uint64_t size = 0;

    // The client's own way of applying a maximum bit rate (client_set_bitrate).
    int32_t (*set_bitrate)(ws_link* link, int32_t bits_per_second) = nullptr;
};

// Any thread: applies a maximum bit rate (bits per second) to the client. 0, or
// ZELT_E_NO_MEMORY when a request cannot be queued.
int32_t link_set_bitrate(ws_link* link, int32_t bits_per_second);
// Wakes the client's start and wait. Never called with the session-list lock held.
void link_wake(ws_link* link);
// The client's millisecond clock (the bucket's and the progress checks'). Any thread.
uint32_t link_now_ms(ws_link* link);
