// The package and task events kept for the web page, and what the core does on the way:
// new packages download by themselves, the cache and the queue order follow each task
// event, a finished task's bit-rate history is written, and a task stopped by an error is
// reported to the server at most once an hour.
//
// The event slots run on the GUI thread; whatever waits or asks the server runs on the
// event worker instead, one thread, so that it runs in the order of the events.
// Lock: m_lock_event guards the lists and the report times; nothing is taken under it, and
// the host is never called while it is held.
#pragma once

#include "core/WebPageEvents.h"

#include <QList>
#include <QMap>
#include <QReadWriteLock>
#include <QString>
#include <QThreadPool>

#include <atomic>

class WebEventsHost;

class WebEvents {
public:
    explicit WebEvents(WebEventsHost& host);
    // Stops the event worker first: its work calls the host.
    ~WebEvents();
    WebEvents(const WebEvents&) = delete;
    WebEvents& operator=(const WebEvents&) = delete;

    // A package event: queued for the page; a new package downloads by itself unless the
    // download plan holds it.
    void OnPackageEvent(const QString& pkgID, const QString& projectID, int event, int error);
    // A task event while a session is active: applied, then queued (the latest per task)
    // and kept in the history.
    void OnTaskEvent(const QString& taskID, int paramint, int event, int error);
    // Reports a task stopped by an error to the server, at most once an hour per task
    // (direction 0 upload, 1 download).
    void SetTransferInterrupt(int direction, const QString& taskID, int error);
    // The keep-alive poll's hand-over: the queued events are appended and the queues emptied.
    void TakeQueuedEvents(QList<PackageEvent>& packageEvents, QList<TaskEvent>& taskEvents);
    // The older poll's: every task event not yet taken this way, in arrival order.
    void TakeHistory(QList<TaskEvent>& taskEvents);
    // Drops every queued event and the history (the session closes).
    void ClearEvent();
    // Waits until the event worker has run what it was given.
    void WaitForEventWork();
    // Ends the event worker's waits and waits for its work (the core is closing).
    void StopEventWork();

private:
    void AutoDownload(const QString& pkgID);
    void ApplyTaskEvent(const QString& taskID, int event, int error);
    void ReportInterruption(int direction, const QString& taskID, int error);

    WebEventsHost& m_Host;
    QReadWriteLock m_lock_event;
    QList<PackageEvent> m_PackageEvents;
    QList<TaskEvent> m_TaskEvents;
    QList<TaskEvent> m_TaskEventHistory;
    QMap<QString, qint64> m_mPkgID_Time;  // the last report attempt per task
    QThreadPool m_EventWork;
    std::atomic<bool> m_EventWorkStopping{false};
};
