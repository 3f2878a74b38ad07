// Puts the core into each session state through the user session's test seam, and reads
// whether the settings store's upload plan still waits.
#pragma once

#include "core/NorixCore.h"
#include "core/SettingsStore.h"

struct NorixCoreProbe {
    explicit NorixCoreProbe(NorixCore& core)
        : core(core), session(core.Session()), own(session.Parts()) {}
    // Puts back the parts the session owns and drops the stand-ins.
    ~NorixCoreProbe() { session.InstallPartsForTest(own); }

    // Session parts the core only holds by pointer; stand-ins that nothing dereferences.
    void setSessionParts(bool dao, bool upload, bool download) {
        SessionParts parts = session.Parts();
        parts.dao = dao ? reinterpret_cast<NorixDao*>(&marker) : nullptr;
        parts.upload = upload ? reinterpret_cast<NorixUploadDispatch*>(&marker) : nullptr;
        parts.download = download ? reinterpret_cast<NorixDownloadDispatch*>(&marker) : nullptr;
        session.InstallPartsForTest(parts);
    }
    void setDao(NorixDao* dao) {
        SessionParts parts = session.Parts();
        parts.dao = dao;
        session.InstallPartsForTest(parts);
    }
    void setDispatchers(NorixUploadDispatch* upload, NorixDownloadDispatch* download) {
        SessionParts parts = session.Parts();
        parts.upload = upload;
        parts.download = download;
        session.InstallPartsForTest(parts);
    }
    void setKitLogFile(const QString& path) { session.SetFoldersForTest(session.TempDir(), path); }
    void setTempDir(const QString& folder) {
        session.SetFoldersForTest(folder, session.KitLogFile());
    }
    void setActive(bool active) { session.SetActiveForTest(active, session.ActiveIsKicked()); }
    void setKicked(bool kicked) { session.SetActiveForTest(session.IsActive(), kicked); }
    void setKitHandle(NRXHandle_t* handle) { session.SetKitHandleForTest(handle); }
    // The server and token that session activation would have stored.
    void setServer(int protocol, const QString& domain, int port, const QString& token) {
        session.SetServerForTest(protocol, domain, port, token);
    }
    // Hides the cache or the watcher the session made, or shows it again.
    void setOwnParts(bool withCache, bool withWatch) {
        SessionParts parts = session.Parts();
        parts.cache = withCache ? own.cache : nullptr;
        parts.watch = withWatch ? own.watch : nullptr;
        session.InstallPartsForTest(parts);
    }

    bool planUploadPending() const { return core.Settings().UploadPlanWaits(); }

    NorixCore& core;
    UserSession& session;
    const SessionParts own;
    NorixCache* const cache = own.cache;
    SystemWatch* const watch = own.watch;
    int marker = 0;
};
