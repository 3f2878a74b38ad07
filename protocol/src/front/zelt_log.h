// The protocol's own log: "[ms][function, file:line]  message", filtered by level
// (1 errors, 2 warnings, 3 information, 4 debugging; 0, the default, writes nothing).
#pragma once

#include <atomic>
#include <cstdint>

enum ZeltLogLevel : int32_t {
    ZLOG_LEVEL_ERROR = 1,
    ZLOG_LEVEL_WARN = 2,
    ZLOG_LEVEL_INFO = 3,
    ZLOG_LEVEL_DEBUG = 4,
};

extern std::atomic<int32_t> g_LogLevel;

// The attribute lets the compiler check the arguments from the sixth on against the format, which
// is the fifth.
void zelt_log_write(int32_t level, const char* function, const char* file, int line,
                    const char* format, ...) __attribute__((format(printf, 5, 6)));

// The arguments are evaluated only when the level passes, so they must have no side effects the
// program needs. With g_LogLevel at 2, errors and warnings are written and the rest skipped. The
// do/while makes the macro one statement, usable in an unbraced if/else.
#define ZLOG(level, ...)                                                        \
    do {                                                                        \
        if (g_LogLevel.load(std::memory_order_relaxed) >= (level))              \
            zelt_log_write((level), __func__, __FILE__, __LINE__, __VA_ARGS__); \
    } while (0)
#define ZLOG_ERR(...) ZLOG(ZLOG_LEVEL_ERROR, __VA_ARGS__)
#define ZLOG_WARN(...) ZLOG(ZLOG_LEVEL_WARN, __VA_ARGS__)
#define ZLOG_INFO(...) ZLOG(ZLOG_LEVEL_INFO, __VA_ARGS__)
#define ZLOG_DEBUG(...) ZLOG(ZLOG_LEVEL_DEBUG, __VA_ARGS__)
