#include "zsys/ostime.h"

#include <cerrno>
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
        int64_t ms = (static_cast<int64_t>(now.tv_sec) - base->tv_sec) * 1000 +
                     (static_cast<int64_t>(now.tv_usec) - base->tv_usec) / 1000;
        return static_cast<uint32_t>(ms);
    }
    gettimeofday(&now, nullptr);
    return static_cast<uint32_t>(static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000);
}

int64_t TimeSubUsec(const struct timeval* a, const struct timeval* b) {
    return (static_cast<int64_t>(a->tv_sec) - b->tv_sec) * 1000000 +
           (static_cast<int64_t>(a->tv_usec) - b->tv_usec);
}

void TimeAddUsec(struct timeval* t, int64_t n) {
    int64_t usec = t->tv_usec + n;
    if (usec >= 1000000) {
        t->tv_sec += usec / 1000000;
        usec %= 1000000;
    }
    t->tv_usec = static_cast<suseconds_t>(usec);
}

void TimePartValue(const struct timeval* t, int32_t* seconds, int32_t* microseconds) {
    if (seconds) *seconds = static_cast<int32_t>(t->tv_sec);
    if (microseconds) *microseconds = static_cast<int32_t>(t->tv_usec);
}

void TimeDelay(int64_t n) {
    if (n <= 0) return;
    struct timespec want = {static_cast<time_t>(n / 1000000),
                            static_cast<long>(n % 1000000) * 1000};
    struct timespec left;
    while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}
