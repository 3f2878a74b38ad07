// The core as its user session sees it (SessionHost), and the session's signals passed on as
// the core's own.
#include "core/NorixCore.h"

#include "core/FileChoice.h"
#include "core/SettingsStore.h"
#include "core/WebEvents.h"
#include "dispatch/NorixDispatch.h"

// Gives the session its way to the settings, the kept web events and the file choice, each through
// one forwarding call that adds no lock or check of its own. Events travel the other way: a
// dispatcher's task events are queued to onTaskEvent, and the kit's go to EventCallback. The
// session's signals come out again as signals of the core.
SettingOptions NorixCore::SessionSettings() {
    return m_Settings->Get();
}

bool NorixCore::TakeDueUploadPlan(const QTime& now) {
    return m_Settings->TakeDueUploadPlan(now);
}

void NorixCore::TakeWebEvents(QList<PackageEvent>& packageEvents, QList<TaskEvent>& taskEvents) {
    m_WebEvents->TakeQueuedEvents(packageEvents, taskEvents);
}

void NorixCore::TakeTaskEventHistory(QList<TaskEvent>& taskEvents) {
    m_WebEvents->TakeHistory(taskEvents);
}

void NorixCore::ClearWebEvents() {
    m_WebEvents->ClearEvent();
}

void NorixCore::ResetFileChoice() {
    m_FileChoice->ClearSelecting();
}

// Queued even from the GUI thread: a dispatcher emits with its queue locked, and the
// handler moves tasks in that queue.
void NorixCore::WatchDispatcher(NorixDispatch& dispatch) {
    // Being queued, the slot runs from the event loop of the thread the core lives in. Watching
    // one dispatcher twice would deliver each of its events twice.
    connect(&dispatch, &NorixDispatch::event_task, this, &NorixCore::onTaskEvent,
            Qt::QueuedConnection);
}

int NorixCore::RegisterNotifier(NRXHandle_t* kit) {
    // The kit receives a raw pointer to the core, so the core has to outlive the registration.
    return NRXC_RegistNotifier(kit, EventCallback, this);
}

void NorixCore::ForwardSessionSignals() {
    const UserSession* session = m_Session.get();
    // With a direct connection the core's signal goes out on the thread that emitted the
    // session's, before that emit returns.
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
    // SetAsideStoredFile emits this same core signal itself, so listeners hear it from two
    // sources.
    connect(session, &UserSession::sig_storedFileSetAside, this, &NorixCore::sig_storedFileSetAside,
            direct);
    connect(session, &UserSession::event_package, this, &NorixCore::event_package, direct);
}
