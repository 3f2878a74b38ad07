// The package and task events kept for the web page, and what the core does on the way:
// new packages download by themselves, the cache and the queue order follow each task
// event, a finished task's bit-rate history is written, and a task stopped by an error is
// reported to the server at most once an hour.
// The slots run on the GUI thread; whatever waits or asks the server runs on the core's
// event worker instead.
#include "core/NorixCore.h"

#include "base/Clock.h"
#include "core/RestClient.h"
#include "base/TraceDebug.h"
#include "core/WebPageEvents.h"

#include "dispatch/NorixCache.h"
#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"

#include <QDebug>

namespace {

constexpr int kNewPackage = 512;
constexpr int kAutoDownloadAttempts = 60;
constexpr qint64 kAutoDownloadPauseMs = 1000;
constexpr qint64 kReportIntervalSeconds = 3601;
constexpr int kMoveIntoRunning = 1;
constexpr int kMoveToEnd = 3;

}  // namespace

void NorixCore::onPackageEvent(QString pkgID, QString projectID, int event, int error) {
    {
        QWriteLocker lock(&m_lock_event);
        m_PackageEvents.append(new PackageEvent{pkgID, projectID, event, error});
    }
    if (event != kNewPackage) return;
    {
        QMutexLocker lock(&m_mutex_state);
        if (m_DownloadPlanMode != 0) return;
    }
    m_EventWork.start([this, pkgID] { AutoDownload(pkgID); });
}

// Retried only while the network is out, a second apart, at most 60 times.
void NorixCore::AutoDownload(const QString& pkgID) {
    for (int left = kAutoDownloadAttempts; left > 0; --left) {
        RealTimeTask task;
        const int result = CreateDownloadTask(pkgID, 0, task);
        if (result == 0) {
            TraceDebug(QString("[onPackageEvent] CreateDownloadTask %1 success, error %2")
                           .arg(pkgID)
                           .arg(0));
            return;
        }
        if (result != CORE_NETWORK_OUT || m_EventWorkStopping) {
            TraceDebug(QString("[onPackageEvent] CreateDownloadTask %1 fail, error %2, loss packet")
                           .arg(pkgID)
                           .arg(result));
            return;
        }
        TraceDebug(QString("[onPackageEvent] CreateDownloadTask %1, error %2, retrying %3/60 ...")
                       .arg(pkgID)
                       .arg(result)
                       .arg(left));
        nrx::currentClock().sleepMs(kAutoDownloadPauseMs);
    }
    TraceDebug(QString("[onPackageEvent] CreateDownloadTask %1 fail, error %2, loss packet")
                   .arg(pkgID)
                   .arg(CORE_NETWORK_OUT));
}

void NorixCore::onTaskEvent(QString taskID, int paramint, int event, int error) {
    if (!IsActive()) return;
    ApplyTaskEvent(taskID, event, error);
    QWriteLocker lock(&m_lock_event);
    for (int i = 0; i < m_TaskEvents.size(); ++i) {
        if (m_TaskEvents[i]->taskId == taskID) {
            delete m_TaskEvents.takeAt(i);
            break;
        }
    }
    m_TaskEvents.append(new TaskEvent{taskID, paramint, event, error});
    m_TaskEventHistory.append(new TaskEvent{taskID, paramint, event, error});
}

// The cache and the queue order follow the event; a stop with an error is reported.
void NorixCore::ApplyTaskEvent(const QString& taskID, int event, int error) {
    const bool download = event >= kDownloadEventOffset;
    const int code = download ? event - kDownloadEventOffset : event;
    if (download && code == 0) {
        m_Session->Cache()->SetDownloadTaskNoDownloadable(taskID);
        return;
    }
    int state = -1;
    switch (code) {
        case UploadTaskWaiting:
            state = Waiting;
            break;
        case UploadTaskTransferring:
            state = Transferring;
            break;
        case UploadTaskStopped:
            state = Stopped;
            break;
        case UploadTaskTransferred:
            state = Transferred;
            break;
        case UploadTaskFinished:
            download ? m_Session->Cache()->RemoveDownloadTask(taskID)
                     : m_Session->Cache()->RemoveUploadTask(taskID);
            SaveBitRate(taskID);
            return;
        default:
            return;
    }
    download ? m_Session->Cache()->SetDownloadTaskState(taskID, state, error)
             : m_Session->Cache()->SetUploadTaskState(taskID, state, error);
    if (state == Transferring || state == Stopped) {
        const SessionUse session = UseSession();
        if (NorixDispatch* dispatch = DispatchOf(download ? 1 : 0)) {
            dispatch->MoveDispatchTask(state == Transferring ? kMoveIntoRunning : kMoveToEnd,
                                       taskID);
        }
    }
    if (state == Stopped && error != 0 && IsActive()) {
        SetTransferInterrupt(download ? 1 : 0, taskID, error);
    }
}

void NorixCore::SetTransferInterrupt(int direction, const QString& taskID, int error) {
    qDebug() << "SetTransferInterrupt" << "m_mPkgID_Time size" << m_mPkgID_Time.size();
    const qint64 now = nrx::currentClock().epochSeconds();
    auto last = m_mPkgID_Time.constFind(taskID);
    if (last != m_mPkgID_Time.constEnd() && now - last.value() < kReportIntervalSeconds) return;
    // The hour counts from the attempt, whether or not a report goes out.
    m_mPkgID_Time.insert(taskID, now);
    if (direction != 0 && direction != 1) return;
    m_EventWork.start([this, direction, taskID, error] {
        ReportInterruption(direction, taskID, error);
    });
}

void NorixCore::ReportInterruption(int direction, const QString& taskID, int error) {
    QList<RealTimeFile> files;
    {
        const SessionUse session = UseSession();
        if (NorixDispatch* dispatch = DispatchOf(direction)) {
            dispatch->GetRealTimeFileList(taskID, files);
        }
    }
    QString pkgID;
    for (const RealTimeFile& file : qAsConst(files)) {
        if (file.task_id == taskID) pkgID = file.packageId;
    }
    if (pkgID.isEmpty()) return;
    RestServer server;
    AppSession session = m_Session->MakeAppSession(server);
    ReportTransferInterrupt(server, session, pkgID.toStdString(),
                            direction == 1 ? "download" : "upload", error);
}

void NorixCore::ClearEvent() {
    QWriteLocker lock(&m_lock_event);
    qDeleteAll(m_PackageEvents);
    m_PackageEvents.clear();
    qDeleteAll(m_TaskEvents);
    m_TaskEvents.clear();
    qDeleteAll(m_TaskEventHistory);
    m_TaskEventHistory.clear();
}

// Ends the event worker's waits and waits for its work (the core is closing).
void NorixCore::StopEventWork() {
    m_EventWorkStopping = true;
    m_EventWork.waitForDone();
}
