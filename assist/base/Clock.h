// The time the program reads, behind one process-wide clock so tests can move it by hand.
// Production leaves the system clock in place; a test installs its own (tests/support/qt
// ManualClock.h) and the retry loops, watchdogs and plan times follow it.
#pragma once

#include <QDateTime>
#include <QtGlobal>

namespace nrx {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time since the epoch.
    virtual qint64 epochMs() const = 0;
    // A time that never goes back, for measuring spans.
    virtual qint64 monotonicMs() const = 0;
    // Blocks the calling worker thread for a span of this clock (never the GUI thread).
    virtual void sleepMs(qint64 ms) = 0;
    // The interval a timer is given to wait ms on this clock.
    virtual int timerIntervalMs(int ms) const { return ms; }

    qint64 epochSeconds() const { return epochMs() / 1000; }
    QDateTime localNow() const { return QDateTime::fromMSecsSinceEpoch(epochMs()); }
};

class SystemClock final : public Clock {
public:
    qint64 epochMs() const override;
    qint64 monotonicMs() const override;
    void sleepMs(qint64 ms) override;
};

// The clock in force; the system clock unless a test installed another.
Clock& currentClock();
// Installs a clock for the whole process (null restores the system clock). The caller
// keeps it alive while it is installed.
void setCurrentClock(Clock* clock);

}  // namespace nrx
