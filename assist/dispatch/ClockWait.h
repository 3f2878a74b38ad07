// Condition waits measured on the program's clock (core/Clock.h): the wait lasts what the
// clock says a timer of that span lasts, and a wait that ran out moves a test clock on by
// the rest of the span, so that waits measured on it add up.
#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <mutex>

// Waits on cond (lock held by the caller) for ms of the clock; true when woken first.
bool WaitOnClock(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, qint64 ms);
