// Time values, date-time texts under fixed time zones, and sleeps interrupted by signals.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "LocalZone.h"
#include "compat/ostime.h"

namespace {

// Each test names its zone with a POSIX TZ text; the zone before comes back afterwards.
class ZoneTest : public ::testing::Test {
protected:
    // May be called several times in one test, as the table of zones does.
    void UseZone(const char* zone) { localZone.Use(zone); }

    nrx::test::LocalZone localZone;
};

// 2024-03-05 14:07:09.042318 UTC.
const struct timeval kMoment = {1709647629, 42318};
// The 42318 microseconds are cut to 042 milliseconds, so reading this text back gives 42000. A
// colon, not a dot, stands before the milliseconds.
const char kMomentUtc[] = "2024-03-05 14:07:09:042";

TEST_F(ZoneTest, DateTextsInFixedZones) {
    struct Case {
        const char* zone;
        // Seconds east of UTC. The sign in a POSIX TZ text runs the other way: "CST-8" is 8 hours
        // ahead, so its offset is +28800 and 14:07 UTC reads 22:07.
        long offset;
        const char* local;
    } cases[] = {
        {"UTC0", 0, "2024-03-05 14:07:09:042"},
        {"CST-8", 8 * 3600, "2024-03-05 22:07:09:042"},
        {"EST5", -5 * 3600, "2024-03-05 09:07:09:042"},
        {"NPT-5:45", 5 * 3600 + 45 * 60, "2024-03-05 19:52:09:042"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        UseZone(c.zone);
        EXPECT_EQ(CurrentTimeZone(), c.offset);

        char text[kDateTimeTextSize];
        ASSERT_EQ(Time_t2DateTimeUtc(kMoment, text), 0);
        EXPECT_STREQ(text, kMomentUtc);
        ASSERT_EQ(Time_t2DateTimeLocal(kMoment, text), 0);
        EXPECT_STREQ(text, c.local);
        ASSERT_EQ(DateTimeUTC2Local(kMomentUtc, text), 0);
        EXPECT_STREQ(text, c.local);
        ASSERT_EQ(DateTimeLocal2UTC(c.local, text), 0);
        EXPECT_STREQ(text, kMomentUtc);

        struct timeval value = {0, 0};
        // The return value is the microsecond part of the time and not a plain success code: 42
        // milliseconds give 42000.
        EXPECT_EQ(DateTimeLocal2Time_t(c.local, &value), 42000);
        EXPECT_EQ(value.tv_sec, kMoment.tv_sec);
        EXPECT_EQ(value.tv_usec, 42000);
        // Cleared so that the UTC call cannot pass on the values the local call left here.
        value = {0, 0};
        EXPECT_EQ(DateTimeUtc2Time_t(kMomentUtc, &value), 42000);
        EXPECT_EQ(value.tv_sec, kMoment.tv_sec);
        EXPECT_EQ(DateTimeUtc_valuesec(kMomentUtc), kMoment.tv_sec);
        EXPECT_EQ(DateTimeLocal_valuesec(c.local), kMoment.tv_sec);
        EXPECT_EQ(DateTimeUtc_valuesec("1970-01-01 00:00:00:000"), 0);
    }
}

TEST_F(ZoneTest, UtcTextsDoNotDependOnTodaysDaylightSaving) {
    // Summer time runs from the last Sunday of March to the last Sunday of October, with local
    // time 2 hours ahead of UTC in summer and 1 hour in winter.
    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    // One moment in summer time and one in winter time: whichever holds today, both
    // convert exactly.
    EXPECT_EQ(DateTimeUtc_valuesec("2024-07-01 12:00:00:000"), 1719835200);
    EXPECT_EQ(DateTimeUtc_valuesec("2024-01-15 12:00:00:000"), 1705320000);
    // 14:00 in July less 2 hours, and 13:00 in January less 1 hour, are both 12:00 UTC, so the
    // values match the two above. Applying today's offset to both dates would put one of them an
    // hour out.
    EXPECT_EQ(DateTimeLocal_valuesec("2024-07-01 14:00:00:000"), 1719835200);
    EXPECT_EQ(DateTimeLocal_valuesec("2024-01-15 13:00:00:000"), 1705320000);

    char text[kDateTimeTextSize];
    ASSERT_EQ(DateTimeUTC2Local("2024-07-01 12:00:00:000", text), 0);
    EXPECT_STREQ(text, "2024-07-01 14:00:00:000");
    ASSERT_EQ(DateTimeLocal2UTC("2024-01-15 13:00:00:000", text), 0);
    EXPECT_STREQ(text, "2024-01-15 12:00:00:000");
}

TEST_F(ZoneTest, CurrentTextsFallBetweenTwoClockReadings) {
    UseZone("CST-8");
    struct timeval before, after;
    char utc[kDateTimeTextSize], local[kDateTimeTextSize];
    // The two readings enclose both texts. Only whole seconds are compared, because the texts drop
    // the microseconds and could otherwise seem earlier than the first reading.
    ASSERT_EQ(time_now(&before), 0);
    ASSERT_EQ(CurrentDateTimeUtc(utc), 0);
    ASSERT_EQ(CurrentDateTimeLocal(local), 0);
    ASSERT_EQ(time_now(&after), 0);

    // Ten characters of date, a space and twelve of time with milliseconds make 23.
    EXPECT_EQ(std::strlen(utc), 23u);
    EXPECT_EQ(std::strlen(local), 23u);
    EXPECT_GE(DateTimeUtc_valuesec(utc), before.tv_sec);
    EXPECT_LE(DateTimeUtc_valuesec(utc), after.tv_sec);
    EXPECT_GE(DateTimeLocal_valuesec(local), before.tv_sec);
    EXPECT_LE(DateTimeLocal_valuesec(local), after.tv_sec);
}

TEST_F(ZoneTest, PartialAndMissingTexts) {
    UseZone("UTC0");
    // Absent numbers count as 0.
    EXPECT_EQ(DateTimeUtc_valuesec("2024-03-05"), 1709596800);
    // The missing seconds count as 0, which leaves 14 hours and 7 minutes after midnight.
    EXPECT_EQ(DateTimeUtc_valuesec("2024-03-05 14:07"), 1709596800 + 14 * 3600 + 7 * 60);
    struct timeval value;
    EXPECT_EQ(DateTimeUtc2Time_t(kMomentUtc, nullptr), -1);
    // The 0 is the microsecond part of a text without milliseconds; failure is -1, which no
    // microsecond part can be.
    EXPECT_EQ(DateTimeLocal2Time_t("2024-03-05", &value), 0);
    EXPECT_EQ(value.tv_sec, 1709596800);

    char text[kDateTimeTextSize];
    EXPECT_EQ(Time_t2DateTimeUtc(kMoment, nullptr), -1);
    EXPECT_EQ(NewDateTime("0123456789012345678901234567890123456789", text), 0);
    // The 40 characters are cut to 31 and a terminator, and the call still returns 0.
    EXPECT_EQ(std::string(text), "0123456789012345678901234567890");
    EXPECT_EQ(NewDateTime(kMomentUtc, text), 0);
    EXPECT_STREQ(text, kMomentUtc);
}

TEST_F(ZoneTest, DifferencesOfTexts) {
    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(DateTimeUtc_usec_sub("2024-03-05 14:07:10:900", "2024-03-05 14:07:09:100"), 1800000);
    EXPECT_EQ(DateTimeUtc_sec_sub("2024-03-05 14:07:10:900", "2024-03-05 14:07:09:100"), 1);
    // The first text minus the second: a day and one millisecond earlier is -(86400000000 + 1000)
    // microseconds, too large for 32 bits.
    EXPECT_EQ(DateTimeUtc_usec_sub("2024-03-05 00:00:00:000", "2024-03-06 00:00:00:001"),
              -86400001000);
    // The clocks go forward at 02:00 on 2024-03-31: two hours on the wall are one.
    EXPECT_EQ(DateTimeLocal_sec_sub("2024-03-31 03:00:00:000", "2024-03-31 01:00:00:000"), 3600);
    EXPECT_EQ(DateTimeLocal_usec_sub("2024-03-31 03:00:00:250", "2024-03-31 01:00:00:000"),
              3600250000);
    // The same two texts read as UTC have no clock change between them.
    EXPECT_EQ(DateTimeUtc_sec_sub("2024-03-31 03:00:00:000", "2024-03-31 01:00:00:000"), 7200);
}

TEST(TimeValue, Arithmetic) {
    struct Case {
        struct timeval a, b;
        int64_t usec;
        // The difference of the whole seconds alone, with the microseconds ignored: 10.1 less 9.9
        // gives 1 although only 0.2 seconds lie between them, and 5.0 less 5.999999 gives 0.
        int64_t sec;
    } cases[] = {
        {{10, 900000}, {9, 100000}, 1800000, 1},
        {{9, 100000}, {10, 900000}, -1800000, -1},
        {{10, 100000}, {9, 900000}, 200000, 1},
        {{5, 0}, {5, 999999}, -999999, 0},
        {{4102444800, 1}, {0, 0}, 4102444800000001, 4102444800},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(time_usec_sub(c.a, c.b), c.usec) << c.a.tv_sec << "." << c.a.tv_usec;
        EXPECT_EQ(time_sec_sub(c.a, c.b), c.sec) << c.a.tv_sec << "." << c.a.tv_usec;
    }

    // Both fields start at 1 to show that NewTime_t sets the seconds and also clears the
    // microseconds.
    struct timeval value = {1, 1};
    ASSERT_EQ(NewTime_t(1709647629, &value), 0);
    EXPECT_EQ(time_valuesec(value), 1709647629);
    EXPECT_EQ(time_valueusec(value), 0);
    EXPECT_EQ(time_valueusec(kMoment), 42318);
}

// Atomic because the handler adds to it on the sleeping thread while the test thread reads it.
std::atomic<int> g_signals{0};
void CountSignal(int) {
    g_signals.fetch_add(1);
}

// Monotonic milliseconds.
int64_t Milliseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

TEST(Sleep, ResumesAfterSignalsUntilTheWholeTimeHasPassed) {
    // No SA_RESTART: every signal cuts the system sleep short.
    struct sigaction action, previous;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    struct Case {
        const char* name;
        int (*sleep)(int64_t);
        // In the unit of the function under test; the next field gives the same length in
        // milliseconds. The 1005 needs a whole second and a remainder.
        int64_t amount;
        int64_t milliseconds;
    } cases[] = {
        {"_msleep", _msleep, 1005, 1005},
        {"_usleep", _usleep, 120000, 120},
        {"_nsleep", _nsleep, 80000000, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_signals = 0;
        std::atomic<bool> done{false};
        // Neither 0 nor -1, so a result that was never set stands out. This and slept need no
        // atomics, since they are read only after the join.
        int result = -2;
        int64_t slept = 0;
        std::thread sleeper([&] {
            int64_t start = Milliseconds();
            result = c.sleep(c.amount);
            slept = Milliseconds() - start;
            done = true;
        });
        pthread_t target = sleeper.native_handle();
        // Signals go out about every 5 ms until the sleep returns. A sleep that gave up at the
        // first one would be too short, and one that began again with the full time would never
        // end. The join comes after the loop, so target stays valid even if the sleeper finishes
        // just before a signal.
        while (!done) {
            pthread_kill(target, SIGUSR1);
            struct timespec pause = {0, 5000000};
            nanosleep(&pause, nullptr);
        }
        sleeper.join();
        EXPECT_EQ(result, 0);
        EXPECT_GT(g_signals.load(), 0);
        // Never shorter than asked (1 ms for the clock's rounding).
        EXPECT_GE(slept, c.milliseconds - 1);
    }
    // The handler is set for the whole process, so the former one is put back for later tests.
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(Sleep, RefusesTimesTheSystemCannotSleep) {
    // The system call takes at most 999999999 nanoseconds beside its seconds, and _nsleep does not
    // carry a full second over.
    EXPECT_EQ(_nsleep(1000000000), -1);
    EXPECT_EQ(_nsleep(-1), -1);
    EXPECT_EQ(_usleep(-1), -1);
    EXPECT_EQ(_msleep(-5), -1);
    // Zero is a valid time and succeeds; only negative or too large amounts are refused.
    EXPECT_EQ(_sleep(0), 0);
    EXPECT_EQ(_msleep(0), 0);
}

}  // namespace
