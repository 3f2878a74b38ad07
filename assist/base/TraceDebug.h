// The core's trace log: one time-stamped line per call in
// <app data>/msg/msg-yyyyMMdd.txt, named by the date of the first line the process writes.
// Safe from any thread; each line reaches the file whole and flushed. The log's size is
// bounded: a file that reaches kMaxTraceFileBytes is kept as "<name>.old" (replacing an
// earlier one) and started anew, and a line's text is cut after kMaxTraceLineBytes.
#pragma once

#include <QString>

constexpr quint64 kMaxTraceFileBytes = 8u * 1024 * 1024;
constexpr quint64 kMaxTraceLineBytes = 16u * 1024;

// Appends "[yyyy-MM-dd HH:mm:ss] [Trace] <text>\n". A folder or file that cannot be made, or
// something other than a file in its place (a FIFO, a link), loses the line at once, and the
// latter is reported in the way (StoredFile.h); the next call tries again. Never pass a token,
// a password or a request body.
void TraceDebug(const QString& text);

// Closes the trace file; the next line opens it again (the core's destructor calls it).
void CloseTraceLog();
