// The library log: "[LEVEL] [local time] [file:line,function] message", one line per call,
// to the file set with option 0x2000001 or else to standard output. The file is opened only
// where a regular file stands (or none does); a name that holds anything else (a FIFO, a
// device, a folder, a link) is refused once, with a word on standard error, and its lines go
// to standard output. No lock is held while a line is written or the file opened.
// A message is written when the process-wide level is at least its own (default 1).
#pragma once

#include <string>

namespace Norix {

enum LogLevel { LOG_ERROR = 1, LOG_WARNING = 2, LOG_INFO = 3, LOG_DEBUG = 4 };

int LogGetLevel();
// Accepts 0 to 4; answers false and keeps the level otherwise.
bool LogSetLevel(int level);
// Replaces only the name; an open stream stays in use until LogCloseFile.
void LogSetFileName(const std::string& name);
// False when no name is set.
bool LogGetFileName(std::string* name);
// Closes the stream and forgets the name; the next line goes to the file named then.
void LogCloseFile();

void LogWrite(int level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace Norix

#define NRXLOG(level, ...)                                                       \
    do {                                                                         \
        if (Norix::LogGetLevel() >= (level))                                     \
            Norix::LogWrite((level), __FILE__, __LINE__, __func__, __VA_ARGS__); \
    } while (0)
#define NRXLOG_ERROR(...) NRXLOG(Norix::LOG_ERROR, __VA_ARGS__)
#define NRXLOG_WARNING(...) NRXLOG(Norix::LOG_WARNING, __VA_ARGS__)
#define NRXLOG_INFO(...) NRXLOG(Norix::LOG_INFO, __VA_ARGS__)
#define NRXLOG_DEBUG(...) NRXLOG(Norix::LOG_DEBUG, __VA_ARGS__)
