// Session close: the parts taken away and freed, the kit session ended, the session's
// counters and events cleared; and the active flag and key.
#include "core/UserSession.h"

#include "base/Clock.h"
#include "base/LeftBehind.h"
#include "core/IOContext.h"
#include "core/RestClient.h"
#include "core/SessionFolders.h"
#include "core/SessionHost.h"
#include "core/SystemWatch.h"
#include "dispatch/NorixCache.h"
#include "dispatch/NorixDao.h"
#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"

#include <QDeadlineTimer>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Both texts' bytes compared in a time that depends on their lengths only.
bool SameKey(const QByteArray& a, const QByteArray& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const int n = qMax(a.size(), b.size());
    for (int i = 0; i < n; ++i) {
        const char x = i < a.size() ? a[i] : 0;
        const char y = i < b.size() ? b[i] : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

}  // namespace

void UserSession::SetKitRequestsCancelled(NRXHandle_t* handle, bool cancelled) {
    const int value = cancelled ? 1 : 0;
    if (handle) NRXC_SetOpt(handle, NRXOPT_CANCEL_REQUESTS, &value, sizeof value);
}

int UserSession::CloseActiveApp(int reason) {
    // The kit's requests come back now, instead of at their time-outs: a sign-in under way,
    // which holds the activation lock while it waits on the server or on its name's lookup;
    // a dispatcher building a task on the server and the kit's own threads, whose deletion
    // below and the kit's close would otherwise wait out a silent server.
    SetKitRequestsCancelled(m_OpenedKitHandle.load(), true);
    // A sign-in under way ends what it made instead of signing in.
    ++m_ClosesAsked;
    const QDeadlineTimer endBy(kCloseWait);
    std::unique_lock<QMutex> activation(m_mutex_active, std::defer_lock);
    if (!activation.try_lock_for(std::chrono::milliseconds(endBy.remainingTime()))) {
        // A sign-in stuck in a system call (its store on a disk that does not answer) holds
        // the lock: it keeps what it holds and, once back, ends it. The program ends without
        // it, the sign-out answers.
        if (m_ProgramEnding.load()) NoteThreadLeftBehind("A sign-in");
        return NRX_E_STOP_PENDING;
    }
    if (!m_IsActive) {
        // What an earlier close left to a request still in the session ends once it is back.
        if (m_PartsLeftToRequest) return EndSessionParts(endBy);
        SetKitRequestsCancelled(m_KitHandle, m_ProgramEnding.load());
        return CORE_NOT_ACTIVE;
    }
    const QByteArray now =
        nrx::currentClock().localNow().toString("yyyy-MM-dd hh:mm:ss zzz").toUtf8();
    std::printf("\nNorixCore::CloseActiveApp err %d %s\n", 0, now.constData());
    std::fflush(stdout);
    if (reason == CORE_USER_CLOSED) {
        QMutexLocker user(&m_mutex_user);
        m_IsUserClosed = true;
    }
    SetActiveFlag(false);
    m_SystemWatch->StopUpdate();
    m_Cache->StopUpdate();
    const int rc = EndSessionParts(endBy);
    QByteArray domain;
    {
        QMutexLocker user(&m_mutex_user);
        domain = m_Domain.toUtf8();
    }
    std::printf("%s %s %d %d\n", "CloseActiveApp", domain.constData(), rc, reason);
    std::fflush(stdout);
    return rc;
}

int UserSession::EndSessionParts(const QDeadlineTimer& endBy) {
    NorixDownloadDispatch* download;
    NorixUploadDispatch* upload;
    NorixDao* dao;
    {
        // Taken away first, freed outside the lock: a kit event or a caller that waits for
        // the lock then finds no session instead of a freed object.
        if (!m_lock_session.tryLockForWrite(static_cast<int>(endBy.remainingTime()))) {
            LeavePartsToRequest();
            return NRX_E_STOP_PENDING;
        }
        m_PartsLeftToRequest = false;
        download = m_DownloadDispatch;
        upload = m_UploadDispatch;
        dao = m_Dao;
        m_DownloadDispatch = nullptr;
        m_UploadDispatch = nullptr;
        m_Dao = nullptr;
        m_lock_session.unlock();
    }
    const bool dispatchersEnded = EndDispatchers(download, upload, dao, endBy);
    // A dispatcher left behind is inside a kit call on the session: the kit's session, which
    // would free what that call uses, stays until the next sign-in finds it back.
    const int rc = dispatchersEnded ? NRXC_CloseActiveAppWithin(
                                          m_KitHandle, static_cast<int>(endBy.remainingTime()))
                                    : NRX_E_STOP_PENDING;
    SetKitRequestsCancelled(m_KitHandle, m_ProgramEnding.load());
    IOContext* context;
    {
        QWriteLocker session(&m_lock_session);
        context = m_IOContext;
        m_IOContext = nullptr;
    }
    // A transfer thread the kit left behind (stuck in a system call), or one of a session the
    // kit still runs, may still call the file access with this context: it stays for the rest
    // of the process.
    if (rc == NRX_E_STOP_PENDING) {
        KeepForLeftBehindThreads(std::shared_ptr<IOContext>(context), "A transfer thread");
    } else {
        delete context;
    }
    ClearAbnormalFile();
    m_Host.ClearWebEvents();
    m_TaskBitRates.Clear();
    return rc;
}

void UserSession::LeavePartsToRequest() {
    // A request stuck in a system call while it uses the session (its store on a disk that
    // does not answer) holds it: every part stays where the request finds it, none freed or
    // taken away, and the kit's session with them. The dispatchers stop handing files over
    // and, once their threads get through the store, stop their transfers; the rest of the
    // close waits for the next close or sign-in that finds the session let go.
    if (!m_PartsLeftToRequest) {
        for (NorixDispatch* dispatch : {static_cast<NorixDispatch*>(m_DownloadDispatch),
                                        static_cast<NorixDispatch*>(m_UploadDispatch)})
            if (dispatch) dispatch->StopThread();
    }
    m_PartsLeftToRequest = true;
    // The program's end must not free them under it either.
    NoteThreadLeftBehind("A request in the session");
}

bool UserSession::EndDispatchers(NorixDownloadDispatch* download, NorixUploadDispatch* upload,
                                 NorixDao* dao, const QDeadlineTimer& endBy) {
    // Asked at once and waited for side by side, within the close's time.
    if (download) download->StopThread();
    if (upload) upload->StopThread();
    const bool downloadEnded = !download || download->WaitWithin(endBy);
    const bool uploadEnded = !upload || upload->WaitWithin(endBy);
    if (downloadEnded) delete download;
    if (upload && uploadEnded) {
        // Zip files of queued uploads stay for the next session.
        if (upload->TaskQueueSize() == 0) {
            QString tempDir;
            {
                QMutexLocker user(&m_mutex_user);
                tempDir = m_TempDir;
            }
            close_active_app_helper(tempDir);
        }
        delete upload;
    }
    if (downloadEnded && uploadEnded) {
        delete dao;
        return true;
    }
    // Back from its call, a dispatcher writes its queue to the store and stops its files in
    // the kit: both stay for it.
    auto kept = std::make_shared<std::vector<std::shared_ptr<void>>>();
    kept->push_back(std::shared_ptr<NorixDao>(dao));
    for (NorixDispatch* left : {static_cast<NorixDispatch*>(downloadEnded ? nullptr : download),
                                static_cast<NorixDispatch*>(uploadEnded ? nullptr : upload)}) {
        if (!left) continue;
        kept->push_back(std::shared_ptr<NorixDispatch>(left));
        m_LeftDispatchers.push_back(left);
    }
    KeepForLeftBehindThreads(std::move(kept), "A transfer dispatcher");
    return false;
}

bool UserSession::KitHeldByLeftDispatcher() const {
    for (const NorixDispatch* left : m_LeftDispatchers)
        if (!left->isFinished()) return true;
    return false;
}

void UserSession::EndServerRequests() {
    m_ProgramEnding.store(true);
    CancelRestRequests(true);
    // A handle opened after this sees the flag in ActiveApp.
    SetKitRequestsCancelled(m_OpenedKitHandle.load(), true);
}

int UserSession::SetActiveFlag(bool active) {
    QString userId;
    {
        QMutexLocker user(&m_mutex_user);
        m_IsActive = active;
        m_ActiveRetryCount = 0;
        ++m_SessionSerial;
        m_PendingReRegisters = 0;
        userId = m_UserId;
    }
    if (active) {
        emit sig_usrActiveApp(userId);
    } else {
        emit sig_usrCloseActiveApp(userId);
    }
    return CORE_OK;
}

int UserSession::Authentication(const QString& key) {
    QMutexLocker user(&m_mutex_user);
    if (m_ActiveKey.isEmpty() || !SameKey(m_ActiveKey.toUtf8(), key.toUtf8())) {
        return CORE_KEY_MISMATCH;
    }
    return CORE_OK;
}

int UserSession::IsActiveNow() {
    if (m_IsActive) return CORE_OK;
    QMutexLocker user(&m_mutex_user);
    return m_IsKicked ? CORE_KICKED : CORE_NOT_ACTIVE;
}

bool UserSession::ActiveIsKicked() {
    QMutexLocker user(&m_mutex_user);
    return m_IsKicked;
}

void UserSession::ClearAbnormalFile() {
    m_RetryCounters.Clear();
}
