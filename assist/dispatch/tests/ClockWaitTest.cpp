// Waits on the program's clock: a wake-up whose condition does not hold (a spurious one, or
// one meant for another waiter) does not end the wait; the condition or the span does.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ManualClock.h"
#include "dispatch/ClockWait.h"

namespace {

TEST(ClockWait, WakeUpsWithoutTheConditionWaitOnUntilItHolds) {
    nrx::test::ManualClock clock;
    nrx::test::ScopedClock installed(clock);
    clock.setStill(true);
    clock.setTimerMs(3600 * 1000);  // only the condition can end this wait
    std::mutex mutex;
    std::condition_variable cond;
    bool waiting = false;
    bool done = false;
    bool doneSeenAtReturn = false;
    bool woken = false;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        waiting = true;
        cond.notify_all();
        woken = WaitOnClock(cond, lock, 2000, [&] { return done; });
        doneSeenAtReturn = done;
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return waiting; });
    }
    for (int i = 0; i < 20; ++i) {
        // Holding the lock here means the waiter is inside its wait.
        std::unique_lock<std::mutex> lock(mutex);
        cond.notify_all();
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        done = true;
        cond.notify_all();
    }
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_TRUE(doneSeenAtReturn);
}

TEST(ClockWait, TheSpanRunsOutOnTheClockWhenTheConditionNeverHolds) {
    nrx::test::ManualClock clock;
    nrx::test::ScopedClock installed(clock);
    std::mutex mutex;
    std::condition_variable cond;
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_FALSE(WaitOnClock(cond, lock, 2000, [] { return false; }));
    EXPECT_EQ(clock.monotonicMs(), 2000);
    EXPECT_TRUE(lock.owns_lock());
}

}  // namespace
