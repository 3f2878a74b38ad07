/*
 * Formats a log line into a stack buffer and writes it to the chosen stream, or to stderr when
 * none is set. Level and stream are atomics, so they may change while other threads log.
 */
#include "front/zelt_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zelt/zelt.h"
#include "zsys/ostime.h"

std::atomic<int32_t> g_LogLevel{0};
static std::atomic<FILE*> g_fpLog{nullptr};

void zelt_setLogLevel(int32_t level) {
    // A level outside 0 to 4 is ignored and the old one stays.
    if (level >= 0 && level <= 4) g_LogLevel.store(level);
}

void zelt_setLogFile(FILE* stream) {
    g_fpLog.store(stream);
}

void zelt_log_write(int32_t level, const char* function, const char* file, int line,
                    const char* format, ...) {
    (void)level;
    const char* base = std::strrchr(file, '/');
    base = base ? base + 1 : file;

    // One write per line keeps lines from different threads whole.
    char line_buf[2048];
    int n = std::snprintf(line_buf, sizeof line_buf, "[%u][%s, %s:%d]  ", TimeNowJiffies(nullptr),
                          function, base, line);
    if (n < 0) return;
    // snprintf returns the length it wanted, which may exceed the buffer; without this test the
    // size passed below would wrap around.
    if (static_cast<size_t>(n) < sizeof line_buf) {
        va_list args;
        va_start(args, format);
        int m = std::vsnprintf(line_buf + n, sizeof line_buf - n, format, args);
        va_end(args);
        if (m > 0) n += m;
    }
    // A message that would need 3000 bytes is cut to 2047, leaving out the terminator.
    size_t len =
        static_cast<size_t>(n) < sizeof line_buf ? static_cast<size_t>(n) : sizeof line_buf - 1;
    FILE* stream = g_fpLog.load();
    std::fwrite(line_buf, 1, len, stream ? stream : stderr);
    if (stream) std::fflush(stream);
}
