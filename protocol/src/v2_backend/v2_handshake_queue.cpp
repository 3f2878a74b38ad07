/*
 * Passes requests from the pushing thread to one worker through a deque guarded by lock_; the
 * handler runs with the lock released, so Push need not wait for a request in progress.
 */
#include "v2_backend/v2_handshake_queue.h"

#include <system_error>

bool HandshakeQueue::Start(Handler handler) {
    handler_ = std::move(handler);
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool HandshakeQueue::Push(const uint8_t* packet, size_t length, const sockaddr_in& from) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Without a running thread nothing would take the request, so a queue that was not started
        // refuses it too.
        if (stopping_ || !thread_.joinable() || waiting_.size() >= kMostWaiting) return false;
        waiting_.push_back({std::vector<uint8_t>(packet, packet + length), from});
    }
    wake_.notify_one();
    return true;
}

void HandshakeQueue::Stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void HandshakeQueue::Run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        // Moved out and popped before unlocking, because Push may change the deque while the
        // handler runs.
        const HandshakeRequest request = std::move(waiting_.front());
        waiting_.pop_front();
        guard.unlock();
        handler_(request);
        guard.lock();
    }
}
