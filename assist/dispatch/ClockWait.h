// Condition waits measured on the program's clock (core/Clock.h): the wait lasts what the
// clock says a timer of that span lasts, and a wait that ran out moves a test clock on by
// the rest of the span, so that waits measured on it add up.
#pragma once

#include <QMutex>
#include <QWaitCondition>

// Waits on cond (mutex locked by the caller) for ms of the clock; true when woken first.
bool WaitOnClock(QWaitCondition& cond, QMutex& mutex, qint64 ms);
