#include "api/KitSession.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/KitLog.h"
#include "compat/file.h"
#include "compat/ostime.h"
#include "engine/CUtilTransfer.h"
#include "rest/CHttpSession.h"
#include "store/CCacheManage.h"
#include "store/CSqlOperator.h"
#include "store/StoreFileCheck.h"
#include "verify/CHeartBeatThread.h"
#include "verify/CIOMonitor.h"
#include "verify/CVerifyThread.h"

namespace Norix {
namespace {

// The pool never needs more workers than the transfers both engines admit at once (their task
// limits, six each unless set otherwise) and keeps them all: a transfer that found every worker
// busy would wait for the manager's next cycle, up to 10 s, while the others took the link.
constexpr int kPoolMaxThreads = 12;
constexpr int kPoolMinThreads = kPoolMaxThreads;
constexpr int kPoolQueue = 12;

// What the caller tells the server about the client, for both ways in.
struct ClientInfo {
    int osType;
    const char* osDetail;
    const char* appVersion;
    const char* appId;
    const char* appKey;
    const char* deviceUuid;
    int language;
    int isForce;

    bool HasAllTexts() const { return osDetail && appVersion && appId && appKey && deviceUuid; }
};

enum class WayIn { ActiveApp, Login };

// Minus the local offset east of UTC in whole hours, truncated toward zero: UTC+8 is -8.
int ServerTimeZone() {
    return static_cast<int>(-(CurrentTimeZone() / 3600));
}

NRXAppSession_t AppSession(const std::string& token, const ClientInfo& client) {
    NRXAppSession_t app;
    app.authType = 1;
    app.token = token;
    app.language = client.language;
    app.timeZone = ServerTimeZone();
    app.osType = client.osType;
    app.osDetail = client.osDetail;
    app.appVersion = client.appVersion;
    app.appId = client.appId;
    app.appKey = client.appKey;
    app.deviceUuid = client.deviceUuid;
    app.compatibility = kKitCompatibility;
    app.isForce = client.isForce;
    return app;
}

// A REST session on the handle's server with its time-outs and TLS settings; null with
// *rc set when there is no server or its protocol is neither http (0) nor https (1).
std::unique_ptr<CHttpSession> NewRestSession(NRXHandle_t* handle, int* rc) {
    const ServerInfo* server = handle->server.get();
    if (!server) {
        *rc = NRX_E_BAD_ARG;
        return nullptr;
    }
    std::unique_ptr<CHttpSession> session;
    if (server->protocol == 1) {
        session =
            std::make_unique<CHttpsSessionConnect>(server->host, server->address, server->port);
    } else if (server->protocol == 0) {
        session =
            std::make_unique<CHttpSessionConnect>(server->host, server->address, server->port);
    } else {
        *rc = NRX_E_ACTIVATION;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(handle->lock);
    session->SetCgiConfig(handle->restConnectTimeout, handle->restRequestTimeout);
    session->SetNameCacheSeconds(handle->restNameCacheSeconds);
    session->SetTlsVerify(handle->tlsVerify != 0);
    session->SetTlsCaFile(handle->tlsCaFile);
    session->SetCancelFlag(&handle->requestsCancelled);
    return session;
}

// Everything after an accepted activation, in order. False when the pool cannot be made;
// the caller then tears down what was built.
bool BuildSessionParts(NRXHandle_t* handle, WayIn way) {
    handle->user = std::make_unique<NRXUserSession_t>(handle->restSession->GetCurrentUserSession());
    handle->store = std::make_unique<CSqlOperator>();
    handle->cache = std::make_unique<CCacheManage>(handle);
    handle->uploadEngine = std::make_unique<CUtilTransfer>(handle, NRX_UPLOAD);
    handle->downloadEngine = std::make_unique<CUtilTransfer>(handle, NRX_DOWNLOAD);
    handle->uploadVerifier = std::make_unique<CVerifyThread>(handle, NRX_UPLOAD, *handle->clock);
    handle->downloadVerifier =
        std::make_unique<CVerifyThread>(handle, NRX_DOWNLOAD, *handle->clock);
    if (way == WayIn::ActiveApp) {
        handle->ioMonitor = std::make_unique<CIOMonitor>(handle, *handle->clock);
    } else {
        handle->heartbeat = std::make_unique<CHeartBeatThread>(handle, *handle->clock);
    }
    handle->pool.reset(threadpoll_create(kPoolMinThreads, kPoolMaxThreads, kPoolQueue));
    return handle->pool != nullptr;
}

void SetActive(NRXHandle_t* handle) {
    std::lock_guard<std::mutex> lock(handle->lock);
    handle->active = 1;
}

// The common tail of both ways in, once the REST session is accepted.
int FinishWayIn(NRXHandle_t* handle, std::unique_ptr<CHttpSession> session, WayIn way) {
    handle->restSession = std::move(session);
    if (!BuildSessionParts(handle, way)) {
        // Not active yet, so no deactivation or logout request goes out.
        EndUserSession(handle,
                       way == WayIn::ActiveApp ? SessionEnd::Deactivate : SessionEnd::Logout);
        return SetLastError(handle, NRX_E_ACTIVATION);
    }
    SetActive(handle);
    return SetLastError(handle, NRX_OK);
}

int ActivateApp(NRXHandle_t* handle, const char* token, const ClientInfo& client) {
    if (!token || !client.HasAllTexts()) return SetLastError(handle, NRX_E_BAD_ARG);
    // A log file set before the activation is where this session's log goes.
    EndUserSession(handle, SessionEnd::Deactivate, LogFile::Keep);
    int rc = NRX_OK;
    std::unique_ptr<CHttpSession> session = NewRestSession(handle, &rc);
    if (!session) return SetLastError(handle, rc);
    rc = session->ActiveApp(AppSession(token, client));
    if (rc != 0) return SetLastError(handle, ServerFailure(rc));
    return FinishWayIn(handle, std::move(session), WayIn::ActiveApp);
}

int LoginApp(NRXHandle_t* handle, const char* account, const char* password,
             const ClientInfo& client) {
    if (!account || !password || !client.HasAllTexts()) return SetLastError(handle, NRX_E_BAD_ARG);
    EndUserSession(handle, SessionEnd::Logout, LogFile::Keep);
    int rc = NRX_OK;
    std::unique_ptr<CHttpSession> session = NewRestSession(handle, &rc);
    if (!session) return SetLastError(handle, rc);
    NRXAccountEntity_t entity;
    entity.account = account;
    entity.password = password;
    entity.language = client.language;
    entity.timeZone = ServerTimeZone();
    entity.osType = client.osType;
    entity.osDetail = client.osDetail;
    rc = session->Login(entity);
    if (rc != 0) return SetLastError(handle, ServerFailure(rc));
    rc = session->ActiveApp(AppSession(session->GetCurrentUserSession().token, client));
    if (rc != 0) return SetLastError(handle, ServerFailure(rc));
    return FinishWayIn(handle, std::move(session), WayIn::Login);
}

// How long the session's threads other than transfers (verification, heartbeat, monitor)
// have to end once asked: a large file's digest or a disk that does not answer would
// hold a sign-out, a sign-in or the exit. One still running then is left behind.
constexpr auto kSessionThreadsEnd = std::chrono::milliseconds(500);
// How long a thread left behind may take to finish a use of the session's parts under way
// (a store write, a cancelled request) before the parts are kept for it.
constexpr auto kPartsUseEnd = std::chrono::milliseconds(250);

// What one session's end left behind for threads that had not ended (stuck in a system
// call, a digest): the parts they may still reach, freed in the order kept once every one
// of those threads has ended.
struct LeftBehindGroup {
    NRXHandle_t* handle = nullptr;
    std::vector<std::function<bool()>> running;  // each false once its thread has ended
    std::vector<std::shared_ptr<void>> parts;

    template <typename Part, typename Deleter>
    void Keep(std::unique_ptr<Part, Deleter>* part) {
        if (*part) parts.emplace_back(std::move(*part));
    }
    bool Back() const {
        for (const auto& thread : running)
            if (thread()) return false;
        return true;
    }
};

// The groups, and closed handles that a group still names. Never destroyed at exit: an
// engine's destructor would wait for its threads.
struct LeftBehindParts {
    std::mutex lock;
    std::list<LeftBehindGroup> groups;
    std::vector<std::unique_ptr<NRXHandle_t>> handles;
};

LeftBehindParts& LeftBehind() {
    static auto* parts = new LeftBehindParts;
    return *parts;
}

// Frees the groups whose threads have all ended, then the closed handles no group names.
void FreeWhatThreadsLeft() {
    LeftBehindParts& left = LeftBehind();
    std::list<LeftBehindGroup> back;
    std::vector<std::unique_ptr<NRXHandle_t>> handles;
    {
        std::lock_guard<std::mutex> lock(left.lock);
        for (auto group = left.groups.begin(); group != left.groups.end();) {
            if (group->Back()) {
                back.splice(back.end(), left.groups, group++);
            } else {
                ++group;
            }
        }
        for (auto& handle : left.handles) {
            const bool named = std::any_of(left.groups.begin(), left.groups.end(),
                                           [&](const auto& g) { return g.handle == handle.get(); });
            if (!named) handles.push_back(std::move(handle));
        }
        left.handles.erase(std::remove(left.handles.begin(), left.handles.end(), nullptr),
                           left.handles.end());
    }
    for (LeftBehindGroup& group : back) {
        for (auto& part : group.parts) part.reset();
    }
}

// The engines stay for the stuck threads, with the pool, whose other workers leave and
// whose queued tasks are dropped.
void LeaveEnginesBehind(NRXHandle_t* handle, LeftBehindGroup* group) {
    NRXLOG_WARNING("transfer threads did not end in time; they are left behind");
    for (auto* engine : {&handle->downloadEngine, &handle->uploadEngine}) {
        if (!*engine) continue;
        (*engine)->LeaveBehind();
        CUtilTransfer* kept = engine->get();
        group->running.push_back([kept] { return !kept->Workers().Idle(); });
        group->Keep(engine);
    }
    threadpoll_t* pool = handle->pool.get();
    threadpoll_shutdown(pool);
    // A worker may hold a task of an engine until it leaves.
    group->running.push_back([pool] { return threadpoll_get_counts(pool).liveThreads > 0; });
    group->Keep(&handle->pool);
    handle->transfersLeftBehind = true;
}

// Their file records (in the cache) and IO tables stay too, once the session's other
// threads that read the cache have ended.
void LeaveRecordsBehind(NRXHandle_t* handle, LeftBehindGroup* group) {
    group->Keep(&handle->cache);
    group->Keep(&handle->uploadIO);
    group->Keep(&handle->downloadIO);
}

// What the session's threads other than transfers left behind need kept.
struct ThreadsLeft {
    bool any = false;    // the cache stays: a verification holds one of its records
    bool inUse = false;  // the store and the REST session stay too: a use is under way
    std::optional<LeavableThread::Deadline> usesEndBy;  // the time their uses under way have
};

// Ends the thread by deadline, else leaves it behind and keeps it.
template <typename SessionThread>
void EndOrLeave(std::unique_ptr<SessionThread>* thread, LeavableThread::Deadline deadline,
                const char* name, ThreadsLeft* left, LeftBehindGroup* group) {
    if (!*thread || (*thread)->EndBy(deadline)) {
        thread->reset();
        return;
    }
    NRXLOG_WARNING("the %s thread did not end in time; it is left behind", name);
    left->any = true;
    // One time for every thread's use under way, from the first one left: their waits overlap.
    if (!left->usesEndBy) left->usesEndBy = std::chrono::steady_clock::now() + kPartsUseEnd;
    if (!(*thread)->LeaveBehind(*left->usesEndBy)) left->inUse = true;
    SessionThread* kept = thread->get();
    group->running.push_back([kept] { return !kept->Ended(); });
    group->Keep(thread);
}

}  // namespace

bool EndUserSession(NRXHandle_t* handle, SessionEnd how, LogFile log,
                    std::chrono::steady_clock::time_point endBy) {
    bool wasActive;
    {
        std::lock_guard<std::mutex> lock(handle->lock);
        wasActive = handle->active != 0;
        handle->active = 0;
    }
    // Threads waiting on the server (the heartbeat, a task being built, verification) come
    // back now instead of at their time-outs; the session's end request still goes out.
    if (handle->restSession) handle->restSession->CancelRequests();
    if (how == SessionEnd::Deactivate) {
        // No event may reach the caller while the session comes down.
        handle->notifier.store(nullptr);
        handle->notifierUser.store(nullptr);
    }
    // Verification stops at once, in parallel with the engines' end; it still takes the
    // files they finish, and verifies them in the next session.
    const auto now = std::chrono::steady_clock::now();
    const LeavableThread::Deadline threadsEndBy = std::min(endBy, now + kSessionThreadsEnd);
    for (auto* verifier : {&handle->downloadVerifier, &handle->uploadVerifier})
        if (*verifier) (*verifier)->Stop();
    // The threads that raise events stop before the parts they use go. The engines come
    // first: their transfers reach the monitor through the protocol's event callback. Both
    // directions are stopped before either is waited for, so their waits overlap.
    const auto transfersEndBy = std::min(endBy, now + CUtilTransfer::kStopWait);
    for (auto* engine : {&handle->downloadEngine, &handle->uploadEngine})
        if (*engine) (*engine)->BeginClose();
    const bool downloadsEnded =
        !handle->downloadEngine || handle->downloadEngine->Workers().WaitClosed(transfersEndBy);
    const bool uploadsEnded =
        !handle->uploadEngine || handle->uploadEngine->Workers().WaitClosed(transfersEndBy);
    const bool allEnded = downloadsEnded && uploadsEnded;
    // Transfers left behind report their overloads no more (CUtilTransfer::IOOverload)
    // before the monitor goes.
    LeftBehindGroup group;
    group.handle = handle;
    if (!allEnded) LeaveEnginesBehind(handle, &group);
    // A logout takes the monitor too: a session that follows by login has none.
    ThreadsLeft left;
    EndOrLeave(&handle->ioMonitor, threadsEndBy, "IO monitor", &left, &group);
    EndOrLeave(&handle->heartbeat, threadsEndBy, "heartbeat", &left, &group);
    // Workers still starting a queued task find their engine closing; tasks left queued
    // are dropped with the pool and freed with their engine afterwards.
    handle->pool.reset();
    handle->downloadEngine.reset();
    handle->uploadEngine.reset();
    EndOrLeave(&handle->downloadVerifier, threadsEndBy, "download verification", &left, &group);
    EndOrLeave(&handle->uploadVerifier, threadsEndBy, "upload verification", &left, &group);
    if (!allEnded || left.any) LeaveRecordsBehind(handle, &group);
    if (handle->restSession && wasActive) {
        const int rc = how == SessionEnd::Deactivate ? handle->restSession->CloseActiveApp()
                                                     : handle->restSession->Logout();
        if (rc != 0) NRXLOG_WARNING("ending the session on the server failed: %d", rc);
    }
    if (left.inUse) {
        group.Keep(&handle->store);
        group.Keep(&handle->restSession);
    }
    handle->cache.reset();
    handle->store.reset();
    handle->restSession.reset();
    handle->user.reset();
    handle->uploadIO.reset();
    handle->downloadIO.reset();
    if (log == LogFile::Drop) LogCloseFile();
    if (!group.parts.empty()) {
        LeftBehindParts& kept = LeftBehind();
        std::lock_guard<std::mutex> lock(kept.lock);
        kept.groups.push_back(std::move(group));
    }
    // Earlier ends' threads that have come back since let go of what was kept for them.
    FreeWhatThreadsLeft();
    return allEnded;
}

void KeepForLeftBehind(NRXHandle_t* handle) {
    {
        LeftBehindParts& kept = LeftBehind();
        std::lock_guard<std::mutex> lock(kept.lock);
        kept.handles.emplace_back(handle);
    }
    FreeWhatThreadsLeft();
}

size_t LeftBehindCount() {
    LeftBehindParts& kept = LeftBehind();
    std::lock_guard<std::mutex> lock(kept.lock);
    return kept.groups.size();
}

}  // namespace Norix

using namespace Norix;

int NRXC_ActiveApp(NRXHandle_t* handle, const char* token, int osType, const char* osDetail,
                   const char* appVersion, const char* appId, const char* appKey,
                   const char* deviceUuid, int language, int isForce) {
    if (!handle) return NRX_E_HANDLE;
    const HandleCall call(handle);
    if (!call.Entered()) return NRX_E_CANCELLED;
    return ActivateApp(
        handle, token,
        ClientInfo{osType, osDetail, appVersion, appId, appKey, deviceUuid, language, isForce});
}

int NRXC_Login(NRXHandle_t* handle, const char* account, const char* password, int osType,
               const char* osDetail, const char* appVersion, const char* appId, const char* appKey,
               const char* deviceUuid, int language, int isForce) {
    if (!handle) return NRX_E_HANDLE;
    const HandleCall call(handle);
    if (!call.Entered()) return NRX_E_CANCELLED;
    return LoginApp(
        handle, account, password,
        ClientInfo{osType, osDetail, appVersion, appId, appKey, deviceUuid, language, isForce});
}

// NRX_E_STOP_PENDING: the session ended, but a transfer thread stuck in a system call was
// left behind; the caller keeps what that thread may still call (its IO table's user data).
int NRXC_CloseActiveApp(NRXHandle_t* handle) {
    return NRXC_CloseActiveAppWithin(handle, static_cast<int>(CUtilTransfer::kStopWait.count()));
}

int NRXC_CloseActiveAppWithin(NRXHandle_t* handle, int milliseconds) {
    if (!handle) return NRX_E_HANDLE;
    const auto endBy =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
    const HandleCall call(handle);
    if (!call.Entered()) return NRX_E_CANCELLED;
    const bool allEnded = EndUserSession(handle, SessionEnd::Deactivate, LogFile::Drop, endBy);
    return SetLastError(handle, allEnded ? NRX_OK : NRX_E_STOP_PENDING);
}

int NRXC_Logout(NRXHandle_t* handle) {
    if (!handle) return NRX_E_HANDLE;
    const HandleCall call(handle);
    if (!call.Entered()) return NRX_E_CANCELLED;
    const bool allEnded = EndUserSession(handle, SessionEnd::Logout);
    return SetLastError(handle, allEnded ? NRX_OK : NRX_E_STOP_PENDING);
}

int NRXC_RegistUsrDB(NRXHandle_t* handle, const char* databasePath) {
    if (!handle) return NRX_E_HANDLE;
    const HandleCall call(handle);
    if (!call.Entered()) return NRX_E_CANCELLED;
    if (!databasePath) return SetLastError(handle, NRX_E_BAD_ARG);
    if (!IsActive(handle)) return SetLastError(handle, NRX_E_NOT_ACTIVE);
    if (!handle->store || !handle->uploadVerifier || !handle->downloadVerifier)
        return SetLastError(handle, NRX_E_PART_MISSING);
    // A path cut to the buffer would name another file.
    if (std::strlen(databasePath) >= kPathBufferSize) return SetLastError(handle, NRX_E_BAD_ARG);
    char path[kPathBufferSize];
    path_format(databasePath, path, sizeof path);
    // Left where it is for the caller to move aside: the store is the user's record of
    // transfers, never replaced by the kit on its own.
    const StoreFile found = CheckStoreFile(path);
    if (found != StoreFile::Usable) {
        NRXLOG_ERROR("the transfer store at %s is not used: %s", path,
                     found == StoreFile::NotAFile ? "no regular file stands there"
                                                  : "it is no SQLite database");
        return SetLastError(handle, NRX_E_STORE_REFUSED);
    }
    // Creates only the tables that are missing, so an existing store is left as it is.
    if (!CSqlOperator::CreateDBTables(path)) {
        NRXLOG_ERROR("no transfer store can be made or opened at %s", path);
        return SetLastError(handle, NRX_E_BAD_ARG);
    }
    handle->store->SetCurrentDatabase(path);
    // Transfers a killed run left going are stopped; finished data goes to verification.
    handle->uploadVerifier->DoVerifyLocal();
    handle->downloadVerifier->DoVerifyLocal();
    return SetLastError(handle, NRX_OK);
}
