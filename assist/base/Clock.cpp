#include "base/Clock.h"

#include <QThread>

#include <atomic>
#include <chrono>

namespace nrx {
namespace {

SystemClock& systemClock() {
    static SystemClock clock;
    return clock;
}

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

qint64 SystemClock::epochMs() const {
    return QDateTime::currentMSecsSinceEpoch();
}

qint64 SystemClock::monotonicMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SystemClock::sleepMs(qint64 ms) {
    if (ms > 0) {
        QThread::msleep(static_cast<unsigned long>(ms));
    }
}

Clock& currentClock() {
    Clock* clock = g_clock.load(std::memory_order_acquire);
    return clock ? *clock : systemClock();
}

void setCurrentClock(Clock* clock) {
    g_clock.store(clock, std::memory_order_release);
}

}  // namespace nrx
