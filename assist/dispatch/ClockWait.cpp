#include "dispatch/ClockWait.h"

#include "core/Clock.h"

bool WaitOnClock(QWaitCondition& cond, QMutex& mutex, qint64 ms) {
    nrx::Clock& clock = nrx::currentClock();
    const qint64 end = clock.monotonicMs() + ms;
    if (cond.wait(&mutex, static_cast<unsigned long>(clock.timerIntervalMs(static_cast<int>(ms)))))
        return true;
    const qint64 left = end - clock.monotonicMs();
    if (left > 0) {
        mutex.unlock();
        clock.sleepMs(left);
        mutex.lock();
    }
    return false;
}
