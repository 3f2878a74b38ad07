#include "base/KitLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "compat/RegularFile.h"

namespace Norix {
namespace {

std::atomic<int> g_level{LOG_ERROR};

// The open log file: closed once the last line written through it is out.
struct LogFile {
    explicit LogFile(int descriptor) : fd(descriptor) {}
    ~LogFile() { close(fd); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    const int fd;
};

// The lock is never held across a call on the file: a disk that does not answer, or a
// FIFO in the file's place, holds at most the thread that meets it, never every thread
// that logs.
struct LogTarget {
    std::mutex lock;  // guards the fields below
    std::string name;
    std::shared_ptr<LogFile> file;
    bool opening = false;  // a thread is opening the file of that name
    std::string refused;   // a name whose open was refused: its lines go to standard output
};

// Never destroyed: a thread that a session left behind may still write a line while the
// process exits.
LogTarget& Log() {
    static auto* file = new LogTarget;
    return *file;
}

// The file of the name set now, opened by the first line that needs it; null while there is
// none (no name, a refused one, or another thread opening it): the line goes to standard
// output.
std::shared_ptr<LogFile> FileForLine() {
    LogTarget& log = Log();
    std::string name;
    {
        std::lock_guard<std::mutex> lock(log.lock);
        if (log.file || log.name.empty() || log.opening || log.name == log.refused) return log.file;
        log.opening = true;
        name = log.name;
    }
    std::shared_ptr<LogFile> opened;
    const int fd = OpenRegularFile(name, O_WRONLY | O_APPEND | O_CREAT, 0666);
    const int error = errno;
    if (fd >= 0) opened = std::make_shared<LogFile>(fd);
    std::lock_guard<std::mutex> lock(log.lock);
    log.opening = false;
    // A name set or dropped meanwhile: the file opened for the old one closes unused.
    if (log.name != name) return log.file;
    if (!opened) {
        log.refused = name;
        std::fprintf(stderr, "kit log: %s cannot be written (%s); lines go to standard output\n",
                     name.c_str(), std::strerror(error));
        return nullptr;
    }
    log.file = std::move(opened);
    return log.file;
}

// One write per line: lines of threads that log at once stay whole in an appended file.
void WriteLine(int fd, const char* line, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, line, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        line += n;
        length -= static_cast<size_t>(n);
    }
}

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
    LogTarget& log = Log();
    std::lock_guard<std::mutex> lock(log.lock);
    log.name = name;
    log.refused.clear();
}

bool LogGetFileName(std::string* name) {
    LogTarget& log = Log();
    std::lock_guard<std::mutex> lock(log.lock);
    if (log.name.empty()) return false;
    *name = log.name;
    return true;
}

void LogCloseFile() {
    LogTarget& log = Log();
    std::shared_ptr<LogFile> closing;
    {
        std::lock_guard<std::mutex> lock(log.lock);
        closing = std::move(log.file);
        log.name.clear();
        log.refused.clear();
    }
    // Closed here, outside the lock, unless a line is still being written through it.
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

    char text[sizeof message + 256];
    n = std::snprintf(text, sizeof text, "[%5s] [%s] [%s:%d,%s] %s%s", LevelWord(level), stamp,
                      base, line, function, message, newline);
    if (n < 0) return;
    size_t textLength = static_cast<size_t>(n);
    if (textLength >= sizeof text) {
        textLength = sizeof text - 1;
        text[textLength - 1] = '\n';
    }
    if (const std::shared_ptr<LogFile> target = FileForLine()) {
        WriteLine(target->fd, text, textLength);
    } else {
        std::fwrite(text, 1, textLength, stdout);
        std::fflush(stdout);
    }
}

}  // namespace Norix
