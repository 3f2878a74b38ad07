// The core as its user session sees it (SessionHost), and the session's signals passed on as
// the core's own.
#include "core/NorixCore.h"

#include "core/WebPageEvents.h"
#include "dispatch/NorixDispatch.h"

SettingOptions NorixCore::SessionSettings() {
    SettingOptions options;
    GetAllSettings(options);
    return options;
}

bool NorixCore::TakePlannedUploadStart() {
    QMutexLocker state(&m_mutex_state);
    return std::exchange(m_PlanUploadPending, false);
}

void NorixCore::TakeWebEvents(QList<PackageEvent>& packageEvents, QList<TaskEvent>& taskEvents) {
    QWriteLocker lock(&m_lock_event);
    for (const PackageEvent* event : qAsConst(m_PackageEvents)) packageEvents.append(*event);
    for (const TaskEvent* event : qAsConst(m_TaskEvents)) taskEvents.append(*event);
    qDeleteAll(m_PackageEvents);
    m_PackageEvents.clear();
    qDeleteAll(m_TaskEvents);
    m_TaskEvents.clear();
}

void NorixCore::TakeTaskEventHistory(QList<TaskEvent>& taskEvents) {
    QWriteLocker lock(&m_lock_event);
    for (const TaskEvent* event : qAsConst(m_TaskEventHistory)) taskEvents.append(*event);
    qDeleteAll(m_TaskEventHistory);
    m_TaskEventHistory.clear();
}

void NorixCore::ClearWebEvents() {
    ClearEvent();
}

void NorixCore::ResetFileChoice() {
    QMutexLocker state(&m_mutex_state);
    m_IsSelecting = false;
}

// Queued even from the GUI thread: a dispatcher emits with its queue locked, and the
// handler moves tasks in that queue.
void NorixCore::WatchDispatcher(NorixDispatch& dispatch) {
    connect(&dispatch, &NorixDispatch::event_task, this, &NorixCore::onTaskEvent,
            Qt::QueuedConnection);
}

int NorixCore::RegisterNotifier(NRXHandle_t* kit) {
    return NRXC_RegistNotifier(kit, EventCallback, this);
}

void NorixCore::ForwardSessionSignals() {
    const UserSession* session = m_Session.get();
    const Qt::ConnectionType direct = Qt::DirectConnection;
    connect(session, &UserSession::sig_usrActiveApp, this, &NorixCore::sig_usrActiveApp, direct);
    connect(session, &UserSession::sig_usrCloseActiveApp, this, &NorixCore::sig_usrCloseActiveApp,
            direct);
    connect(session, &UserSession::sig_tgFile_uploadStart, this, &NorixCore::sig_tgFile_uploadStart,
            direct);
    connect(session, &UserSession::sig_tgFile_uploadInterrupt, this,
            &NorixCore::sig_tgFile_uploadInterrupt, direct);
    connect(session, &UserSession::sig_tgFile_uploadFinish, this,
            &NorixCore::sig_tgFile_uploadFinish, direct);
    connect(session, &UserSession::sig_online, this, &NorixCore::sig_online, direct);
    connect(session, &UserSession::sig_offline, this, &NorixCore::sig_offline, direct);
    connect(session, &UserSession::sig_IOOverload, this, &NorixCore::sig_IOOverload, direct);
    connect(session, &UserSession::sig_IOOverloadLifted, this, &NorixCore::sig_IOOverloadLifted,
            direct);
    connect(session, &UserSession::sig_networkDisconnect, this, &NorixCore::sig_networkDisconnect,
            direct);
    connect(session, &UserSession::sig_storedFileSetAside, this, &NorixCore::sig_storedFileSetAside,
            direct);
    connect(session, &UserSession::event_package, this, &NorixCore::event_package, direct);
}
