#include "core/WebEvents.h"

#include "base/Clock.h"
#include "base/TraceDebug.h"
#include "core/CoreResult.h"
#include "core/RestClient.h"
#include "core/WebEventsHost.h"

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

WebEvents::WebEvents(WebEventsHost& host) : m_Host(host) {
    m_EventWork.setMaxThreadCount(1);
}

WebEvents::~WebEvents() {
    StopEventWork();
}

void WebEvents::OnPackageEvent(const QString& pkgID, const QString& projectID, int event,
                               int error) {
    {
        QWriteLocker lock(&m_lock_event);
        m_PackageEvents.append(PackageEvent{pkgID, projectID, event, error});
    }
    if (event != kNewPackage) return;
    if (m_Host.DownloadPlanHoldsPackages()) return;
    m_EventWork.start([this, pkgID] { AutoDownload(pkgID); });
}

// Retried only while the network is out, a second apart, at most 60 times.
void WebEvents::AutoDownload(const QString& pkgID) {
    for (int left = kAutoDownloadAttempts; left > 0; --left) {
        const int result = m_Host.DownloadPackage(pkgID);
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

void WebEvents::OnTaskEvent(const QString& taskID, int paramint, int event, int error) {
    if (!m_Host.SessionIsActive()) return;
    ApplyTaskEvent(taskID, event, error);
    QWriteLocker lock(&m_lock_event);
    for (int i = 0; i < m_TaskEvents.size(); ++i) {
        if (m_TaskEvents[i].taskId == taskID) {
            m_TaskEvents.removeAt(i);
            break;
        }
    }
    m_TaskEvents.append(TaskEvent{taskID, paramint, event, error});
    m_TaskEventHistory.append(TaskEvent{taskID, paramint, event, error});
}

// The cache and the queue order follow the event; a stop with an error is reported.
void WebEvents::ApplyTaskEvent(const QString& taskID, int event, int error) {
    const bool download = event >= kDownloadEventOffset;
    const int code = download ? event - kDownloadEventOffset : event;
    // Download code 0: the task's package can no longer be downloaded.
    const bool undownloadable = download && code == 0;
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
            state = Finished;
            break;
        default:
            if (!undownloadable) return;
            break;
    }
    {
        const SessionUse use = m_Host.UseSession();
        NorixCache* cache = use.parts.cache;
        if (!cache) return;
        if (undownloadable) {
            cache->SetDownloadTaskNoDownloadable(taskID);
            return;
        }
        if (state == Finished) {
            download ? cache->RemoveDownloadTask(taskID) : cache->RemoveUploadTask(taskID);
        } else {
            download ? cache->SetDownloadTaskState(taskID, state, error)
                     : cache->SetUploadTaskState(taskID, state, error);
        }
        NorixDispatch* dispatch = use.parts.Dispatch(download ? NRX_DOWNLOAD : NRX_UPLOAD);
        if (dispatch && (state == Transferring || state == Stopped)) {
            dispatch->MoveDispatchTask(state == Transferring ? kMoveIntoRunning : kMoveToEnd,
                                       taskID);
        }
    }
    if (state == Finished) {
        m_Host.SaveTaskBitRate(taskID);
        return;
    }
    if (state == Stopped && error != 0 && m_Host.SessionIsActive()) {
        SetTransferInterrupt(download ? 1 : 0, taskID, error);
    }
}

void WebEvents::SetTransferInterrupt(int direction, const QString& taskID, int error) {
    {
        QWriteLocker lock(&m_lock_event);
        qDebug() << "SetTransferInterrupt"
                 << "m_mPkgID_Time size" << m_mPkgID_Time.size();
        const qint64 now = nrx::currentClock().epochSeconds();
        auto last = m_mPkgID_Time.constFind(taskID);
        if (last != m_mPkgID_Time.constEnd() && now - last.value() < kReportIntervalSeconds) {
            return;
        }
        // The hour counts from the attempt, whether or not a report goes out.
        m_mPkgID_Time.insert(taskID, now);
    }
    if (direction != 0 && direction != 1) return;
    m_EventWork.start(
        [this, direction, taskID, error] { ReportInterruption(direction, taskID, error); });
}

void WebEvents::ReportInterruption(int direction, const QString& taskID, int error) {
    QList<RealTimeFile> files;
    {
        const SessionUse use = m_Host.UseSession();
        if (NorixDispatch* dispatch =
                use.parts.Dispatch(direction == 1 ? NRX_DOWNLOAD : NRX_UPLOAD)) {
            dispatch->GetRealTimeFileList(taskID, files);
        }
    }
    QString pkgID;
    for (const RealTimeFile& file : qAsConst(files)) {
        if (file.task_id == taskID) pkgID = file.packageId;
    }
    if (pkgID.isEmpty()) return;
    RestServer server;
    const AppSession session = m_Host.MakeAppSession(server);
    ReportTransferInterrupt(server, session, pkgID.toStdString(),
                            direction == 1 ? "download" : "upload", error);
}

void WebEvents::TakeQueuedEvents(QList<PackageEvent>& packageEvents, QList<TaskEvent>& taskEvents) {
    QWriteLocker lock(&m_lock_event);
    packageEvents.append(m_PackageEvents);
    taskEvents.append(m_TaskEvents);
    m_PackageEvents.clear();
    m_TaskEvents.clear();
}

void WebEvents::TakeHistory(QList<TaskEvent>& taskEvents) {
    QWriteLocker lock(&m_lock_event);
    taskEvents.append(m_TaskEventHistory);
    m_TaskEventHistory.clear();
}

void WebEvents::ClearEvent() {
    QWriteLocker lock(&m_lock_event);
    m_PackageEvents.clear();
    m_TaskEvents.clear();
    m_TaskEventHistory.clear();
}

void WebEvents::WaitForEventWork() {
    m_EventWork.waitForDone();
}

void WebEvents::StopEventWork() {
    m_EventWorkStopping = true;
    WaitForEventWork();
}
