// The web page's poll, the heart timer (watchdog, scheduled uploads) and the kit's connectivity and
// overload signals: losing the server sets the network-out flag, coming back restarts what the
// outage stopped, 1163 registers the client again and 1225 ends the session as kicked.
#include "core/UserSession.h"

#include "base/Clock.h"
#include "base/TraceDebug.h"
#include "core/RestClient.h"
#include "core/SessionHost.h"
#include "core/WebPageEvents.h"
#include "dispatch/NorixCache.h"
#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"

#include <QDebug>
#include <QThreadPool>
#include <QTime>

namespace {

// A session whose page has not polled for more than this many whole seconds is closed.
constexpr qint64 kWatchdogSeconds = 120;
constexpr int kNetworkOutFirst = 1005;
constexpr int kNetworkOutLast = 1007;
constexpr int kReRegisterCode = 1163;
constexpr int kKickedCode = 1225;
// A session whose re-registration failed this many times in a row is closed.
constexpr int kMaxReRegisterFailures = 30;

}  // namespace

int UserSession::KeepAlive(QList<PackageEvent>& packageEvents, QList<TaskEvent>& taskEvents,
                           QList<RealTimeTask>& tasks) {
    if (!m_IsActive) {
        QMutexLocker lock(&m_mutex_user);
        if (m_IsKicked) return CORE_KICKED;
        // Tested and cleared in one step, so two polls never both see the close.
        if (m_IsUserClosed) {
            m_IsUserClosed = false;
            return CORE_USER_CLOSED;
        }
        return CORE_NOT_ACTIVE;
    }
    {
        QReadLocker session(&m_lock_session);
        if (!m_Dao || !m_UploadDispatch || !m_DownloadDispatch || !m_Cache || !m_SystemWatch) {
            return CORE_PART_MISSING;
        }
    }
    m_Host.TakeWebEvents(packageEvents, taskEvents);
    m_Cache->GetUploadingTaskList(tasks);
    m_Cache->GetDownloadingTaskList(tasks);
    StampAlive();
    return CORE_OK;
}

void UserSession::StampAlive() {
    QMutexLocker lock(&m_mutex_user);
    m_LastAliveTime = nrx::currentClock().epochSeconds();
}

int UserSession::GetAliveInfo(QList<TaskEvent>& taskEvents, QList<RealTimeTask>& tasks) {
    {
        QReadLocker session(&m_lock_session);
        if (const int guard = CheckSession()) return guard;
    }
    m_Host.TakeTaskEventHistory(taskEvents);
    m_Cache->GetUploadingTaskList(tasks);
    m_Cache->GetDownloadingTaskList(tasks);
    return CORE_OK;
}

void UserSession::onHeartTimeout() {
    if (IsOutNetwork()) return;
    qint64 lastAlive;
    {
        QMutexLocker user(&m_mutex_user);
        lastAlive = m_LastAliveTime;
    }
    const nrx::Clock& clock = nrx::currentClock();
    if (clock.epochSeconds() - lastAlive > kWatchdogSeconds && m_IsActive) {
        CloseActiveApp(0);
        return;
    }
    if (!m_IsActive || !m_Host.TakeDueUploadPlan(clock.localNow().time())) return;
    QReadLocker session(&m_lock_session);
    if (m_UploadDispatch) m_UploadDispatch->StartAllDispatchTask();
}

void UserSession::onOnline() {
    QReadLocker session(&m_lock_session);
    QMutexLocker network(&m_mutex_network);
    if (!m_OutNetwork) return;
    if (m_UploadDispatch) m_UploadDispatch->StartOutNetworkDispatchTask();
    if (m_DownloadDispatch) m_DownloadDispatch->StartOutNetworkDispatchTask();
    m_OutNetwork = false;
}

void UserSession::onOffline(int code) {
    TraceDebug("onOffline: " + QString::number(code));
    if (code >= kNetworkOutFirst && code <= kNetworkOutLast) {
        bool changed = false;
        {
            QMutexLocker network(&m_mutex_network);
            changed = !m_OutNetwork;
            m_OutNetwork = true;
        }
        if (changed) emit sig_networkDisconnect();
        return;
    }
    if (code == kReRegisterCode && m_IsActive) {
        ReRegister();
        return;
    }
    if (code == kKickedCode && m_IsActive) {
        {
            QMutexLocker user(&m_mutex_user);
            m_IsKicked = true;
        }
        CloseActiveApp(0);
    }
}

void UserSession::ReRegister() {
    // The kit reports 1163 with every heartbeat until the server knows the client again;
    // one request at a time, each report answered by one attempt, each counted once.
    if (m_ReRegistering) {
        QMutexLocker user(&m_mutex_user);
        ++m_PendingReRegisters;
        return;
    }
    StartReRegister();
}

void UserSession::StartReRegister() {
    int failures;
    quint64 session;
    {
        QMutexLocker user(&m_mutex_user);
        failures = m_ActiveRetryCount;
        session = m_SessionSerial;
    }
    if (failures >= kMaxReRegisterFailures) {
        CloseActiveApp(0);
        return;
    }
    RestServer server;
    const AppSession request = MakeAppSession(server);
    m_ReRegistering = true;
    m_RestWorker->start([this, server, request, session] {
        const int result = Active(server, request);
        QMetaObject::invokeMethod(
            this, [this, session, result] { FinishReRegister(session, result); },
            Qt::QueuedConnection);
    });
}

void UserSession::FinishReRegister(quint64 session, int result) {
    m_ReRegistering = false;
    bool again = false;
    {
        QMutexLocker user(&m_mutex_user);
        // A session closed (and maybe opened again) since: the result is not this one's.
        if (session == m_SessionSerial) {
            if (result == 0) {
                m_ActiveRetryCount = 0;
                qDebug() << "Active";
            } else {
                ++m_ActiveRetryCount;
            }
        }
        if (m_PendingReRegisters > 0 && m_IsActive) {
            --m_PendingReRegisters;
            again = true;
        }
    }
    if (again) StartReRegister();
}

void UserSession::onIOOverload() {
    TraceDebug("onIOOverload");
}

void UserSession::onIOOverloadLifted() {
    TraceDebug("onIOOverloadLifted");
}
