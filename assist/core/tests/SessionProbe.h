// Reads the parts and counters of a live session, for the session tests; changes nothing.
#pragma once

#include "base/Clock.h"
#include "core/NorixCore.h"
#include "core/SettingsStore.h"

#include <QMetaObject>

// Hands a test the inner parts of a NorixCore it is built on. The pointers are passed on as they
// stand and are not owned here, so one read before a close must not be used after it. The retry
// count, the closed mark and the poll time are reached under m_mutex_state.
struct SessionProbe {
    explicit SessionProbe(NorixCore& core) : core(core) {}

    NorixUploadDispatch* upload() const { return core.m_UploadDispatch; }
    NorixDownloadDispatch* download() const { return core.m_DownloadDispatch; }
    NorixDao* dao() const { return core.m_Dao; }
    IOContext* ioContext() const { return core.m_IOContext; }
    NRXHandle_t* kitHandle() const { return core.m_KitHandle; }
    QString tempDir() const { return core.m_TempDir; }
    QString userId() const { return core.m_UserId; }
    int activeRetryCount() {
        QMutexLocker lock(&core.m_mutex_state);
        return core.m_ActiveRetryCount;
    }
    bool reRegistering() const { return core.m_ReRegistering; }
    bool userClosed() {
        QMutexLocker lock(&core.m_mutex_state);
        return core.m_IsUserClosed;
    }
    bool planPending() { return core.m_Settings->UploadPlanWaits(); }
    // Stamps the last poll at the clock's present time.
    void touchAlive() {
        QMutexLocker lock(&core.m_mutex_state);
        core.m_LastAliveTime = nrx::currentClock().epochSeconds();
    }
    // Invoking by name reaches the slot whatever its access; the direct connection finishes it
    // before this returns.
    void heartbeat() { QMetaObject::invokeMethod(&core, "onHeartTimeout", Qt::DirectConnection); }

    NorixCore& core;
};
