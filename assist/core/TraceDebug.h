// The core's trace log: one time-stamped line per call in
// <app data>/msg/msg-yyyyMMdd.txt, named by the date of the first line the process writes.
// Safe from any thread; each line reaches the file whole and flushed.
#pragma once

#include <QString>

// Appends "[yyyy-MM-dd HH:mm:ss] [Trace] <text>\n". A folder or file that cannot be made
// loses the line silently; the next call tries again. Never pass a token or a password.
void TraceDebug(const QString& text);

// Closes the trace file; the next line opens it again (the core's destructor calls it).
void CloseTraceLog();
