#include "base/Clock.h"

#include "ManualClock.h"

#include <gtest/gtest.h>

namespace {

TEST(Clock, AnInstalledClockServesTheProcessUntilItGoes) {
    nrx::Clock* system = &nrx::currentClock();
    nrx::test::ManualClock manual(1000000);
    {
        nrx::test::ScopedClock installed(manual);
        nrx::Clock& clock = nrx::currentClock();
        EXPECT_EQ(&clock, &manual);
        EXPECT_EQ(clock.epochSeconds(), 1000);
        clock.sleepMs(60 * 1000);
        EXPECT_EQ(clock.epochMs(), 1060000) << "a sleep moves the clock on at once";
        EXPECT_EQ(clock.monotonicMs(), 60000);
        manual.setEpochMs(5000);
        EXPECT_EQ(clock.monotonicMs(), 60000) << "a jump of the wall clock leaves spans alone";
        EXPECT_EQ(clock.timerIntervalMs(120000), 1);
    }
    EXPECT_EQ(&nrx::currentClock(), system);
    EXPECT_EQ(system->timerIntervalMs(3000), 3000);
    EXPECT_NEAR(system->epochMs(), QDateTime::currentMSecsSinceEpoch(), 1000);
}

}  // namespace
