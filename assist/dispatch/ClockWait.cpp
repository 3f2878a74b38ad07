#include "dispatch/ClockWait.h"

#include <chrono>

#include "base/Clock.h"

bool WaitOnClock(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, qint64 ms,
                 const std::function<bool()>& done) {
    nrx::Clock& clock = nrx::currentClock();
    const qint64 end = clock.monotonicMs() + ms;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(clock.timerIntervalMs(static_cast<int>(ms)));
    if (cond.wait_until(lock, deadline, done)) return true;
    const qint64 left = end - clock.monotonicMs();
    if (left > 0) {
        lock.unlock();
        clock.sleepMs(left);
        lock.lock();
    }
    return false;
}
