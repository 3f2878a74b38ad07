/*
 * Hashes completed files one by one on a single thread and reports each result through a callback.
 * Queue adds work under the mutex and Run takes it off in order. Stop refuses new checks, lets
 * queued ones finish and joins.
 */
#include "DigestChecks.h"

#include <chrono>
#include <utility>

#include "StoredDigest.h"

namespace devserver {

DigestChecks::DigestChecks(Outcome outcome, int64_t delayMs)
    : outcome_(std::move(outcome)), delayMs_(delayMs), thread_([this] { Run(); }) {}

DigestChecks::~DigestChecks() {
    Stop();
}

bool DigestChecks::Queue(DigestCheck check) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        queue_.push_back(std::move(check));
    }
    wake_.notify_all();
    return true;
}

void DigestChecks::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DigestChecks::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, nothing left
        if (delayMs_ > 0) {
            // New checks also wake this wait, but only stopping ends it early.
            wake_.wait_for(lock, std::chrono::milliseconds(delayMs_), [this] { return stopping_; });
        }
        const DigestCheck check = std::move(queue_.front());
        queue_.pop_front();
        // Hash and report unlocked, so Queue never waits for a file.
        lock.unlock();
        outcome_(check, StoredDigest(check.path, check.method));
        lock.lock();
    }
}

}  // namespace devserver
