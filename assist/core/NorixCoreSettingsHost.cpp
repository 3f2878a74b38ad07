// What a settings change tells the kit, the session's dispatchers and file-access context
// (nothing while no session holds them), and the language signal.
#include "core/NorixCore.h"

#include "core/UserSession.h"

bool NorixCore::NetworkOut() {
    return IsOutNetwork();
}

// The handle lives until the core goes, so the kit call runs outside the session lock, as
// it always has: kit events that wait for that lock must not wait for the call as well.
int NorixCore::SetKitOption(unsigned option, const void* value, int length) {
    NRXHandle_t* const kit = UseSession().parts.kit;
    return kit ? NRXC_SetOpt(kit, option, value, length) : 0;
}

void NorixCore::SetConcurrency(NRXDirection direction, int count) {
    m_Session->DispatchSetConcurrency(direction, count);
}

void NorixCore::SetDownloadFolder(const QString& path) {
    m_Session->DispatchSetDownloadDir(path);
}

void NorixCore::StartAllTasks(NRXDirection direction) {
    m_Session->DispatchStartAll(direction);
}

void NorixCore::StopAllTasks(NRXDirection direction) {
    m_Session->DispatchStopAll(direction);
}

void NorixCore::LanguageChanged(int language) {
    emit sig_languageChanged(language);
}
