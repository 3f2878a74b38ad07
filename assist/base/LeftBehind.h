// Threads the program could not end within their time (stuck in a system call on a disk, a
// FIFO or a peer that does not answer) are left to end with the process. Whatever they may
// still use is kept from then on, never freed, and the exit, told that some were left, ends
// the process without the clean-up at exit (static objects, handlers of other libraries) that
// such a thread could still run into when its call comes back.
#pragma once

#include <memory>

// Keeps `kept` for the rest of the process and notes a thread left behind; `what` names it in
// the log.
void KeepForLeftBehindThreads(std::shared_ptr<void> kept, const char* what);
// Notes a thread left behind whose objects are kept by their owner.
void NoteThreadLeftBehind(const char* what);
// Whether some thread was left behind: the process must then end with _exit.
bool ThreadsWereLeftBehind();
