// Clocks of the protocol. Every interval and time-out is measured on the monotonic
// clock: TimeNow fills a monotonic time value, and TimeNowJiffies(base) counts the
// milliseconds since such a base. TimeNowJiffies(nullptr) is wall-clock epoch
// milliseconds cut to 32 bits, used only to stamp log lines.
#pragma once

#include <sys/time.h>

#include <cstdint>

void TimeNow(struct timeval* now);
uint32_t TimeNowJiffies(const struct timeval* base);
