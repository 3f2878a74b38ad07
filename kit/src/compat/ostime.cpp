#include "compat/ostime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "compat/TextCopy.h"

namespace {

int SleepFully(int64_t seconds, int64_t nanoseconds) {
    struct timespec request;
    request.tv_sec = static_cast<time_t>(seconds);
    request.tv_nsec = static_cast<long>(nanoseconds);
    struct timespec remaining;
    while (nanosleep(&request, &remaining) != 0) {
        if (errno != EINTR) return -1;
        request = remaining;
    }
    return 0;
}

int WriteDateTime(struct timeval value, bool utc, char* text) {
    if (!text) return -1;
    std::memset(text, 0, kDateTimeTextSize);
    time_t seconds = value.tv_sec;
    struct tm parts;
    if (!(utc ? gmtime_r(&seconds, &parts) : localtime_r(&seconds, &parts))) return -1;
    int n = std::snprintf(text, kDateTimeTextSize, "%04d-%02d-%02d %02d:%02d:%02d:%03d",
                          parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                          parts.tm_min, parts.tm_sec, static_cast<int>(value.tv_usec / 1000));
    return n < 0 ? -1 : 0;
}

int WriteNow(bool utc, char* text) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return WriteDateTime(now, utc, text);
}

// The field widths keep every number small; absent numbers stay 0.
struct timeval ParseDateTime(const char* text, bool utc) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    if (text) {
        std::sscanf(text, "%4d-%2d-%2d %2d:%2d:%2d:%3d", &year, &month, &day, &hour, &minute,
                    &second, &millisecond);
    }
    struct tm parts;
    std::memset(&parts, 0, sizeof parts);
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    parts.tm_isdst = -1;
    struct timeval value;
    // UTC goes through timegm: mktime plus today's offset would be an hour off for a
    // moment on the other side of a daylight-saving change.
    value.tv_sec = utc ? timegm(&parts) : mktime(&parts);
    value.tv_usec = static_cast<suseconds_t>(millisecond) * 1000;
    return value;
}

int ParseInto(const char* text, bool utc, struct timeval* value) {
    if (!value) return -1;
    *value = ParseDateTime(text, utc);
    return static_cast<int>(value->tv_usec);
}

}  // namespace

int _nsleep(int64_t nanoseconds) {
    return SleepFully(0, nanoseconds);
}

int _usleep(int64_t microseconds) {
    return SleepFully(microseconds / 1000000, microseconds % 1000000 * 1000);
}

int _msleep(int64_t milliseconds) {
    return SleepFully(milliseconds / 1000, milliseconds % 1000 * 1000000);
}

int _sleep(unsigned int seconds) {
    return SleepFully(seconds, 0);
}

int time_now(struct timeval* now) {
    return now ? gettimeofday(now, nullptr) : -1;
}

int64_t time_valuesec(struct timeval value) {
    return value.tv_sec;
}

int32_t time_valueusec(struct timeval value) {
    return static_cast<int32_t>(value.tv_usec);
}

int64_t time_usec_sub(struct timeval a, struct timeval b) {
    return (static_cast<int64_t>(a.tv_sec) - b.tv_sec) * 1000000 +
           (static_cast<int64_t>(a.tv_usec) - b.tv_usec);
}

int64_t time_sec_sub(struct timeval a, struct timeval b) {
    return static_cast<int64_t>(a.tv_sec) - b.tv_sec;
}

long CurrentTimeZone(void) {
    time_t now = time(nullptr);
    struct tm local;
    return localtime_r(&now, &local) ? local.tm_gmtoff : 0;
}

int CurrentDateTimeUtc(char* text) {
    return WriteNow(true, text);
}

int CurrentDateTimeLocal(char* text) {
    return WriteNow(false, text);
}

int Time_t2DateTimeUtc(struct timeval value, char* text) {
    return WriteDateTime(value, true, text);
}

int Time_t2DateTimeLocal(struct timeval value, char* text) {
    return WriteDateTime(value, false, text);
}

int DateTimeLocal2Time_t(const char* text, struct timeval* value) {
    return ParseInto(text, false, value);
}

int DateTimeUtc2Time_t(const char* text, struct timeval* value) {
    return ParseInto(text, true, value);
}

int64_t DateTimeUtc_valuesec(const char* text) {
    return ParseDateTime(text, true).tv_sec;
}

int64_t DateTimeLocal_valuesec(const char* text) {
    return ParseDateTime(text, false).tv_sec;
}

int64_t DateTimeUtc_usec_sub(const char* a, const char* b) {
    return time_usec_sub(ParseDateTime(a, true), ParseDateTime(b, true));
}

int64_t DateTimeUtc_sec_sub(const char* a, const char* b) {
    return time_sec_sub(ParseDateTime(a, true), ParseDateTime(b, true));
}

int64_t DateTimeLocal_usec_sub(const char* a, const char* b) {
    return time_usec_sub(ParseDateTime(a, false), ParseDateTime(b, false));
}

int64_t DateTimeLocal_sec_sub(const char* a, const char* b) {
    return time_sec_sub(ParseDateTime(a, false), ParseDateTime(b, false));
}

int DateTimeUTC2Local(const char* text, char* out) {
    return WriteDateTime(ParseDateTime(text, true), false, out);
}

int DateTimeLocal2UTC(const char* text, char* out) {
    return WriteDateTime(ParseDateTime(text, false), true, out);
}

int NewDateTime(const char* text, char* out) {
    if (!text || !out) return -1;
    Norix::CopyText(out, kDateTimeTextSize, text);
    return 0;
}

int NewTime_t(int64_t seconds, struct timeval* value) {
    if (!value) return -1;
    value->tv_sec = static_cast<time_t>(seconds);
    value->tv_usec = 0;
    return 0;
}
