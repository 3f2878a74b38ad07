// The service thread of one libwebsockets context (a client's or a server's). Every lws call
// runs on it, except lws_cancel_service, through which other threads wake it after they
// changed something the next service turn must see (a queued message, a stop, a drained
// receive queue). lws_service itself sleeps until a socket event or a scheduled timer, so a
// 100 ms tick keeps the turns coming for the token bucket and the progress checks.
#pragma once

#include <libwebsockets.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

struct ws_loop {
    lws_context* context = nullptr;  // owned; destroyed by the service thread as it ends
    std::mutex context_lock;         // keeps wakes off a context being destroyed
    std::thread thread;
    std::atomic<bool> quit{false};
    lws_sorted_usec_list_t tick{};
    void* owner = nullptr;
    void (*on_start)(void* owner) = nullptr;  // once, on the service thread, before the loop
    void (*turn)(void* owner) = nullptr;      // after every lws_service return
};

// Starts the service thread over loop->context, which the caller made. 0, or ZELT_E_NO_MEMORY when
// the thread cannot be started. Caller's thread.
int32_t ws_loop_start(ws_loop* loop);
// Any thread: makes the service thread run a turn soon. Harmless once the loop has ended.
void ws_loop_wake(ws_loop* loop);
// Caller's thread, never the service thread: ends the loop, joins the thread and leaves the
// context destroyed (which closes every connection it still had).
void ws_loop_stop(ws_loop* loop);
// Any thread: true once the context is gone (destroyed, or never made).
bool ws_loop_ended(ws_loop* loop);
