// What the settings tell the session's dispatchers and file-access context; nothing while
// no session holds them.
#include "core/NorixCore.h"

#include "core/IOContext.h"
#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"

namespace {

NorixDispatch* Of(NRXDirection direction, NorixUploadDispatch* upload,
                  NorixDownloadDispatch* download) {
    return direction == NRX_UPLOAD ? static_cast<NorixDispatch*>(upload)
                                   : static_cast<NorixDispatch*>(download);
}

}  // namespace

void NorixCore::DispatchStartAll(NRXDirection direction) {
    QReadLocker session(&m_lock_session);
    if (NorixDispatch* dispatch = Of(direction, m_UploadDispatch, m_DownloadDispatch)) {
        dispatch->StartAllDispatchTask();
    }
}

void NorixCore::DispatchStopAll(NRXDirection direction) {
    QReadLocker session(&m_lock_session);
    if (NorixDispatch* dispatch = Of(direction, m_UploadDispatch, m_DownloadDispatch)) {
        dispatch->StopAllDispatchTask();
    }
}

void NorixCore::DispatchSetConcurrency(NRXDirection direction, int count) {
    QReadLocker session(&m_lock_session);
    if (NorixDispatch* dispatch = Of(direction, m_UploadDispatch, m_DownloadDispatch)) {
        dispatch->SetMaxConcurrentNum(count);
    }
}

void NorixCore::DispatchSetDownloadDir(const QString& path) {
    QReadLocker session(&m_lock_session);
    if (m_DownloadDispatch) m_DownloadDispatch->SetDownloadDir(path);
    if (m_IOContext) m_IOContext->SetDownloadDir(path);
}
