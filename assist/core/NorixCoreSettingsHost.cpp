// What a settings change tells the kit, the session's dispatchers and file-access context
// (nothing while no session holds them), and the language signal.
#include "core/NorixCore.h"

#include "core/IOContext.h"
#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"

namespace {

NorixDispatch* Of(NRXDirection direction, const SessionParts& parts) {
    return direction == NRX_UPLOAD ? static_cast<NorixDispatch*>(parts.upload)
                                   : static_cast<NorixDispatch*>(parts.download);
}

}  // namespace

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
    const SessionUse session = UseSession();
    if (NorixDispatch* dispatch = Of(direction, session.parts)) {
        dispatch->SetMaxConcurrentNum(count);
    }
}

void NorixCore::SetDownloadFolder(const QString& path) {
    const SessionUse session = UseSession();
    if (session.parts.download) session.parts.download->SetDownloadDir(path);
    if (session.parts.io) session.parts.io->SetDownloadDir(path);
}

void NorixCore::StartAllTasks(NRXDirection direction) {
    const SessionUse session = UseSession();
    if (NorixDispatch* dispatch = Of(direction, session.parts)) {
        dispatch->StartAllDispatchTask();
    }
}

void NorixCore::StopAllTasks(NRXDirection direction) {
    const SessionUse session = UseSession();
    if (NorixDispatch* dispatch = Of(direction, session.parts)) {
        dispatch->StopAllDispatchTask();
    }
}

void NorixCore::LanguageChanged(int language) {
    emit sig_languageChanged(language);
}
