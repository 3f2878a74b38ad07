// Sleeps, time values and date-time texts for the kit.
//
// A time value is the system's time of day (struct timeval: seconds and microseconds). A
// date-time text is "YYYY-MM-DD hh:mm:ss:mmm" (the last field milliseconds) in a buffer
// of kDateTimeTextSize bytes, in UTC or in the local zone the TZ environment gives.
// Every function may be called from any thread and keeps no state; the caller owns every
// buffer it passes.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

constexpr size_t kDateTimeTextSize = 32;

extern "C" {

// Sleep the whole time, resuming after a signal. 0, or -1 when the system refuses the
// time (_nsleep takes less than one second; negative times are refused).
int _nsleep(int64_t nanoseconds);
int _usleep(int64_t microseconds);
int _msleep(int64_t milliseconds);
int _sleep(unsigned int seconds);

// Fills *now from the system clock. 0, or -1.
int time_now(struct timeval* now);
int64_t time_valuesec(struct timeval value);
int32_t time_valueusec(struct timeval value);
// a - b in microseconds.
int64_t time_usec_sub(struct timeval a, struct timeval b);
// a.seconds - b.seconds; the microseconds add nothing.
int64_t time_sec_sub(struct timeval a, struct timeval b);

// Seconds east of UTC of the local zone now.
long CurrentTimeZone(void);

// Date-time texts into text (kDateTimeTextSize bytes, zero-filled first). 0, or -1 when
// text is null or the time cannot be broken down.
int CurrentDateTimeUtc(char* text);
int CurrentDateTimeLocal(char* text);
int Time_t2DateTimeUtc(struct timeval value, char* text);
int Time_t2DateTimeLocal(struct timeval value, char* text);

// Parse a date-time text (absent numbers count as 0; a null text as an empty one) as local
// time (daylight saving left to the system) or as UTC into *value. The microseconds, or -1
// when value is null.
int DateTimeLocal2Time_t(const char* text, struct timeval* value);
int DateTimeUtc2Time_t(const char* text, struct timeval* value);
// The seconds of a parsed text.
int64_t DateTimeUtc_valuesec(const char* text);
int64_t DateTimeLocal_valuesec(const char* text);
// time_usec_sub and time_sec_sub of two parsed texts.
int64_t DateTimeUtc_usec_sub(const char* a, const char* b);
int64_t DateTimeUtc_sec_sub(const char* a, const char* b);
int64_t DateTimeLocal_usec_sub(const char* a, const char* b);
int64_t DateTimeLocal_sec_sub(const char* a, const char* b);
// Parse text as one and write it into out (kDateTimeTextSize bytes) as the other. 0, or -1.
int DateTimeUTC2Local(const char* text, char* out);
int DateTimeLocal2UTC(const char* text, char* out);

// Copies at most kDateTimeTextSize - 1 characters of text into out (zero-filled). 0, or -1.
int NewDateTime(const char* text, char* out);
// *value = seconds and 0 microseconds. 0, or -1 when value is null.
int NewTime_t(int64_t seconds, struct timeval* value);
}
