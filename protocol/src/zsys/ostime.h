// Clocks of the protocol. Every interval and time-out is measured on the monotonic
// clock: TimeNow fills a monotonic time value, and TimeNowJiffies(base) counts the
// milliseconds since such a base. TimeNowJiffies(nullptr) is wall-clock epoch
// milliseconds cut to 32 bits, used only to stamp log lines.
// Millisecond clock values are unsigned 32-bit and compared as unsigned differences
// (later - earlier), which stays right across a wrap. Every function here keeps no
// state and may be called from any thread.
#pragma once

#include <sys/time.h>

#include <cstdint>

void TimeNow(struct timeval* now);
uint32_t TimeNowJiffies(const struct timeval* base);

// a - b in microseconds. 64 bits, so long intervals do not wrap.
int64_t TimeSubUsec(const struct timeval* a, const struct timeval* b);
// Adds n microseconds (n may be negative); carries whole seconds out of the
// microsecond field when it reaches one second, never borrows.
void TimeAddUsec(struct timeval* t, int64_t n);
// Copies the two fields out as 32-bit values.
void TimePartValue(const struct timeval* t, int32_t* seconds, int32_t* microseconds);
// Sleeps n microseconds, resuming after signals; any n, whole seconds included.
// n <= 0 returns at once.
void TimeDelay(int64_t n);
