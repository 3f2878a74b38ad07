// Reaches the core's session fields, which the session code owns, so the tests of the
// foundation can put the core into each session state.
#pragma once

#include "core/NorixCore.h"
#include "core/WebPageEvents.h"

#include <QTimer>

struct NorixCoreProbe {
    explicit NorixCoreProbe(NorixCore& core)
        : core(core), cache(core.m_Cache), watch(core.m_SystemWatch) {}
    // Puts back the parts the core owns and drops the stand-ins.
    ~NorixCoreProbe() {
        setSessionParts(false, false, false);
        setOwnParts(true, true);
    }

    // Session parts the core only holds by pointer; stand-ins that nothing dereferences.
    void setSessionParts(bool dao, bool upload, bool download) {
        core.m_Dao = dao ? reinterpret_cast<NorixDao*>(&marker) : nullptr;
        core.m_UploadDispatch = upload ? reinterpret_cast<NorixUploadDispatch*>(&marker) : nullptr;
        core.m_DownloadDispatch =
            download ? reinterpret_cast<NorixDownloadDispatch*>(&marker) : nullptr;
    }
    void setDao(NorixDao* dao) { core.m_Dao = dao; }
    void setDispatchers(NorixUploadDispatch* upload, NorixDownloadDispatch* download) {
        core.m_UploadDispatch = upload;
        core.m_DownloadDispatch = download;
    }
    QList<TaskEvent> taskEvents() {
        QReadLocker lock(&core.m_lock_event);
        QList<TaskEvent> events;
        for (const TaskEvent* event : qAsConst(core.m_TaskEvents)) events << *event;
        return events;
    }
    QList<PackageEvent> packageEvents() {
        QReadLocker lock(&core.m_lock_event);
        QList<PackageEvent> events;
        for (const PackageEvent* event : qAsConst(core.m_PackageEvents)) events << *event;
        return events;
    }
    void waitEventWork() { core.m_EventWork.waitForDone(); }
    bool isSelecting() {
        QMutexLocker lock(&core.m_mutex_state);
        return core.m_IsSelecting;
    }
    void setActive(bool active) { core._isActive = active; }
    void setKicked(bool kicked) { core.m_IsKicked = kicked; }
    void setKitHandle(NRXHandle_t* handle) { core.m_KitHandle = handle; }
    // The server and token that session activation would have stored.
    void setServer(int protocol, const QString& domain, int port, const QString& token) {
        core.m_Protocol = protocol;
        core.m_Domain = domain;
        core.m_Port = port;
        core.m_Token = token;
    }
    // Hides the cache or the watcher the core made, or shows it again.
    void setOwnParts(bool withCache, bool withWatch) {
        core.m_Cache = withCache ? cache : nullptr;
        core.m_SystemWatch = withWatch ? watch : nullptr;
    }

    bool planUploadPending() const { return core.m_PlanUploadPending; }
    QString osName() const { return core.m_OsName; }
    int osType() const { return core.m_OsType; }
    QString appId() const { return core.m_AppId; }
    QString clientVersion() const { return core.m_ClientVersion; }
    bool heartTimerRunning() const { return core.m_HeartTimer && core.m_HeartTimer->isActive(); }
    int heartTimerInterval() const { return core.m_HeartTimer->interval(); }

    NorixCore& core;
    NorixCache* const cache;
    SystemWatch* const watch;
    int marker = 0;
};
