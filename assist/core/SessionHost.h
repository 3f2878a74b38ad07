// What the user session asks of the rest of the core: the settings a session is built with,
// the upload plan's pending start, the web page's event lists (handed over by the polls,
// emptied at close), the file choice's reset, the task events of a new dispatcher and the
// kit's notifier.
// The core implements it; tests give a fake. The session never calls it while it holds a lock
// of its own other than the activation lock and a read hold of the session lock.
#pragma once

#include "core/SettingOptions.h"

#include "NorixKit.h"

#include <QList>
#include <QTime>

class NorixDispatch;
struct PackageEvent;
struct TaskEvent;

class SessionHost {
public:
    virtual ~SessionHost() = default;

    virtual SettingOptions SessionSettings() = 0;
    // True once when plan mode 2 waits to start the uploads and its time of day is past
    // `now`; the wait then ends.
    virtual bool TakeDueUploadPlan(const QTime& now) = 0;
    // The queued package and task events, moved to the lists (appended).
    virtual void TakeWebEvents(QList<PackageEvent>& packageEvents,
                               QList<TaskEvent>& taskEvents) = 0;
    // The task events not yet taken by the older poll, moved to the list (appended).
    virtual void TakeTaskEventHistory(QList<TaskEvent>& taskEvents) = 0;
    virtual void ClearWebEvents() = 0;
    // A new session has no file dialog open.
    virtual void ResetFileChoice() = 0;
    // The dispatcher's task events reach the core's handler, queued.
    virtual void WatchDispatcher(NorixDispatch& dispatch) = 0;
    // Registers EventCallback with the kit handle, the core as its user data; the kit's answer.
    virtual int RegisterNotifier(NRXHandle_t* kit) = 0;
};
