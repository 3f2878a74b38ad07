#include "zsys/ossem.h"

#include <chrono>

int32_t os_sem_init(os_sem* sem, int32_t /*shared*/, uint32_t value) {
    std::lock_guard<std::mutex> guard(sem->lock);
    sem->count = value;
    return 0;
}

int32_t os_sem_destroy(os_sem* sem) {
    std::lock_guard<std::mutex> guard(sem->lock);
    sem->count = 0;
    return 0;
}

int32_t os_sem_wait(os_sem* sem) {
    std::unique_lock<std::mutex> guard(sem->lock);
    sem->posted.wait(guard, [sem] { return sem->count > 0; });
    sem->count--;
    return 0;
}

int32_t os_sem_post(os_sem* sem) {
    // Notified under the lock: a waiter that returns may destroy the semaphore at once, so
    // the poster must be done with it by the time the waiter can take the lock.
    std::lock_guard<std::mutex> guard(sem->lock);
    sem->count++;
    sem->posted.notify_one();
    return 0;
}

int64_t os_sem_wait_timeout(os_sem* sem, int64_t timeoutUs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::microseconds(timeoutUs);
    std::unique_lock<std::mutex> guard(sem->lock);
    if (!sem->posted.wait_until(guard, deadline, [sem] { return sem->count > 0; })) return 0;
    sem->count--;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    return left.count() > 0 ? left.count() : 1;
}
