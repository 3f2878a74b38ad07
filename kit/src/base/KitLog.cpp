#include "base/KitLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace Norix {
namespace {

std::atomic<int> g_level{LOG_ERROR};
std::mutex g_lock;  // guards the name and the stream
std::string g_fileName;
FILE* g_stream = nullptr;

const char* LevelWord(int level) {
    switch (level) {
        case LOG_ERROR:
            return "ERROR";
        case LOG_WARNING:
            return "WARNING";
        case LOG_INFO:
            return "INFO";
        default:
            return "DEBUG";
    }
}

}  // namespace

int LogGetLevel() {
    return g_level.load(std::memory_order_relaxed);
}

bool LogSetLevel(int level) {
    if (static_cast<unsigned>(level) > LOG_DEBUG) return false;
    g_level.store(level);
    return true;
}

void LogSetFileName(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_fileName = name;
}

bool LogGetFileName(std::string* name) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_fileName.empty()) return false;
    *name = g_fileName;
    return true;
}

void LogCloseFile() {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_stream) std::fclose(g_stream);
    g_stream = nullptr;
    g_fileName.clear();
}

void LogWrite(int level, const char* file, int line, const char* function, const char* format,
              ...) {
    char message[4096];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (n < 0) return;
    size_t length = std::strlen(message);
    const char* newline = (length > 0 && message[length - 1] == '\n') ? "" : "\n";

    time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const char* base = std::strrchr(file, '/');
    base = base ? base + 1 : file;

    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_stream && !g_fileName.empty()) g_stream = std::fopen(g_fileName.c_str(), "a");
    FILE* out = g_stream ? g_stream : stdout;
    std::fprintf(out, "[%5s] [%s] [%s:%d,%s] %s%s", LevelWord(level), stamp, base, line, function,
                 message, newline);
    std::fflush(out);
}

}  // namespace Norix
