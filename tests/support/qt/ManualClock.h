// A clock that tests move by hand. Install it for one scope with ScopedClock; sleeps on it
// return at once after moving it on (a still clock stays where it is), and timers asked to
// wait on it wait timerMs (1 ms unless the test sets another), so retry loops and watchdogs
// run without real waiting.
#pragma once

#include "base/Clock.h"

#include <atomic>

namespace nrx::test {

class ManualClock final : public nrx::Clock {
public:
    explicit ManualClock(qint64 epochMs = 1700000000000) : epochMs_(epochMs) {}

    qint64 epochMs() const override { return epochMs_.load(); }
    qint64 monotonicMs() const override { return monotonicMs_.load(); }
    void sleepMs(qint64 ms) override {
        if (!still_) advanceMs(ms);
    }
    int timerIntervalMs(int /*ms*/) const override { return timerMs_.load(); }

    // Moves both the wall clock and the monotonic clock on.
    void advanceMs(qint64 ms) {
        epochMs_ += ms;
        monotonicMs_ += ms;
    }
    // Sets the wall clock only (a jump of the system time).
    void setEpochMs(qint64 ms) { epochMs_ = ms; }
    void setTimerMs(int ms) { timerMs_ = ms; }
    // Still: only advanceMs and setEpochMs move it, not the sleeps of the code under test.
    void setStill(bool still) { still_ = still; }

private:
    std::atomic<qint64> epochMs_;
    std::atomic<qint64> monotonicMs_{0};
    std::atomic<int> timerMs_{1};
    std::atomic<bool> still_{false};
};

// Installs a clock as the process's clock for the lifetime of this object.
class ScopedClock {
public:
    explicit ScopedClock(nrx::Clock& clock) { nrx::setCurrentClock(&clock); }
    ~ScopedClock() { nrx::setCurrentClock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace nrx::test
