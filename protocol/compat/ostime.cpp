/*
 * Reads the monotonic clock, or without a base the wall clock; the 32-bit millisecond count wraps
 * after about 49.7 days.
 */
#include "compat/ostime.h"

#include <ctime>

void TimeNow(struct timeval* now) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    now->tv_sec = ts.tv_sec;
    now->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
}

uint32_t TimeNowJiffies(const struct timeval* base) {
    struct timeval now;
    if (base) {
        TimeNow(&now);
        // Signed, as the microsecond part may be negative: 5.9 s to 7.1 s gives 2000 - 800 = 1200.
        int64_t ms = (static_cast<int64_t>(now.tv_sec) - base->tv_sec) * 1000 +
                     (static_cast<int64_t>(now.tv_usec) - base->tv_usec) / 1000;
        return static_cast<uint32_t>(ms);
    }
    gettimeofday(&now, nullptr);
    return static_cast<uint32_t>(static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000);
}
