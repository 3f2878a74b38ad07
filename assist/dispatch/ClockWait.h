// Condition waits measured on the program's clock (base/Clock.h): the wait lasts what the
// clock says a timer of that span lasts, and a wait that ran out moves a test clock on by
// the rest of the span, so that waits measured on it add up.
#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <functional>
#include <mutex>

// Waits on cond (lock held by the caller) until `done` holds or ms of the clock have
// passed; a wake-up with `done` still false waits on for the rest of the span. True when
// `done` held before the end.
bool WaitOnClock(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, qint64 ms,
                 const std::function<bool()>& done);
