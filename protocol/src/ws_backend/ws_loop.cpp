/*
 * Runs an lws context on its own thread, alternating lws_service with the owner's turn until quit
 * is set or lws_service fails. ws_loop_stop sets quit before it wakes and joins the thread, so the
 * loop sees the flag as soon as the service call returns. The context pointer turns null under
 * context_lock when the loop ends.
 */
#include "ws_backend/ws_loop.h"

#include <system_error>

#include "zelt/zelt_error.h"

namespace {

constexpr lws_usec_t kTickUs = 100 * 1000;

void on_tick(lws_sorted_usec_list_t* sul) {
    ws_loop* loop = lws_container_of(sul, ws_loop, tick);
    // An lws timer fires once, so each tick schedules the next.
    lws_sul_schedule(loop->context, 0, &loop->tick, on_tick, kTickUs);
}

void run(ws_loop* loop) {
    if (loop->on_start) loop->on_start(loop->owner);
    lws_sul_schedule(loop->context, 0, &loop->tick, on_tick, kTickUs);
    int n = 0;
    while (n >= 0 && !loop->quit.load()) {
        n = lws_service(loop->context, 0);
        loop->turn(loop->owner);
    }
    lws_sul_cancel(&loop->tick);
    lws_context* context;
    {
        // Detaching under the lock makes a concurrent ws_loop_wake either finish first or find
        // null. Destruction happens after the lock is released, so a callback it triggers can
        // still call ws_loop_wake.
        std::lock_guard<std::mutex> guard(loop->context_lock);
        context = loop->context;
        loop->context = nullptr;
    }
    lws_context_destroy(context);
}

}  // namespace

int32_t ws_loop_start(ws_loop* loop) {
    try {
        loop->thread = std::thread(run, loop);
    } catch (const std::system_error&) {
        return ZELT_E_NO_MEMORY;
    }
    return VRIP_SUCCESS;
}

void ws_loop_wake(ws_loop* loop) {
    std::lock_guard<std::mutex> guard(loop->context_lock);
    if (loop->context) lws_cancel_service(loop->context);
}

void ws_loop_stop(ws_loop* loop) {
    loop->quit.store(true);
    if (loop->thread.joinable()) {
        ws_loop_wake(loop);
        loop->thread.join();
        return;
    }
    // Never started: nothing runs on the context, so it can go here.
    if (loop->context) lws_context_destroy(loop->context);
    loop->context = nullptr;
}

bool ws_loop_ended(ws_loop* loop) {
    std::lock_guard<std::mutex> guard(loop->context_lock);
    return loop->context == nullptr;
}
