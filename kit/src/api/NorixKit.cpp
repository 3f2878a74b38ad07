// The handle's life: open, close, server, notifier, file-access tables, last error.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "api/KitSession.h"
#include "base/KitHandle.h"
#include "base/KitLog.h"
#include "compat/NameLookup.h"
#include "engine/CUtilTransfer.h"
#include "engine/SegmentDigest.h"
#include "rest/CHttpSession.h"
#include "store/CCacheManage.h"
#include "store/CSqlOperator.h"
#include "verify/CHeartBeatThread.h"
#include "verify/CIOMonitor.h"
#include "verify/CVerifyThread.h"
#include "zelt/zelt.h"

namespace Norix {
namespace {

std::atomic<NRXHandle_t*> g_lastHandle{nullptr};

// Resolves host into *server for the handle. The lookup is one step of reaching the server:
// it waits no longer than the handle's connect time-out, and its requests' cancel ends it.
LookupResult ResolveServer(NRXHandle_t* handle, int protocol, const char* host, int port,
                           std::unique_ptr<ServerInfo>* server) {
    int connectSeconds;
    {
        std::lock_guard<std::mutex> lock(handle->lock);
        connectSeconds = handle->restConnectTimeout;
    }
    std::string address;
    const LookupResult result = LookUpHost(host, std::chrono::seconds(connectSeconds),
                                           &handle->requestsCancelled, &address);
    if (result != LookupResult::Resolved) return result;
    auto info = std::make_unique<ServerInfo>();
    info->host = host;
    info->address = address;
    info->port = port;
    info->protocol = protocol;
    *server = std::move(info);
    return result;
}

// How long a REST session keeps a server's looked-up name: 60 s, or less where developers
// and tests ask for it with NORIX_NAME_CACHE_SECONDS (0 to 60).
int NameCacheSeconds() {
    constexpr long kLongest = 60;
    const char* text = std::getenv("NORIX_NAME_CACHE_SECONDS");
    if (!text || *text == '\0') return kLongest;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    return *end == '\0' && seconds >= 0 && seconds <= kLongest ? static_cast<int>(seconds)
                                                               : kLongest;
}

}  // namespace

HandleCall::HandleCall(NRXHandle_t* handle) : handle_(handle) {
    std::lock_guard<std::mutex> lock(handle->callsLock);
    if (handle->closing) {
        handle_ = nullptr;
        return;
    }
    ++handle->callsUnderWay;
}

HandleCall::~HandleCall() {
    if (!handle_) return;
    // NRXC_Close may free the handle as soon as the lock is let go.
    std::lock_guard<std::mutex> lock(handle_->callsLock);
    if (--handle_->callsUnderWay == 0) handle_->callsEnded.notify_all();
}

bool IsActive(NRXHandle_t* handle) {
    std::lock_guard<std::mutex> lock(handle->lock);
    return handle->active != 0;
}

int SessionReady(NRXHandle_t* handle, bool partsPresent) {
    if (!IsActive(handle)) return NRX_E_NOT_ACTIVE;
    return partsPresent ? NRX_OK : NRX_E_PART_MISSING;
}

NRXHandle_t* LastOpenedHandle() {
    return g_lastHandle.load();
}

int SetLastError(NRXHandle_t* handle, int code) {
    std::lock_guard<std::mutex> lock(handle->lock);
    handle->lastError = code;
    return code;
}

}  // namespace Norix

NRXHandle_t::NRXHandle_t()
    : restNameCacheSeconds(Norix::NameCacheSeconds()), segmentSalt(Norix::kDefaultSegmentSalt) {}
NRXHandle_t::~NRXHandle_t() = default;

using namespace Norix;

NRXHandle_t* NRXC_Open(int protocol, const char* host, int port) {
    if (!host) return nullptr;
    auto* handle = new (std::nothrow) NRXHandle_t;
    if (!handle) return nullptr;
    if (ResolveServer(handle, protocol, host, port, &handle->server) != LookupResult::Resolved) {
        delete handle;
        return nullptr;
    }
    zelt_global_init();
    NRXLOG_DEBUG("Welcome Norix: %d.%d.%d compatibility:%d", kKitVersionMajor, kKitVersionMinor,
                 kKitVersionPatch, kKitCompatibility);
    g_lastHandle.store(handle);
    return handle;
}

int NRXC_Close(NRXHandle_t* handle) {
    if (!handle) return NRX_E_HANDLE;
    // One time for the whole close: the calls under way, both directions' transfers and the
    // session's threads end by then or are left behind.
    const auto endBy = std::chrono::steady_clock::now() + CUtilTransfer::kStopWait;
    // Session calls under way on other threads (a sign-in, a server name's lookup) come back
    // at once, and none starts any more; the session's own end still asks the server.
    handle->requestsCancelled.store(1);
    bool callsEnded;
    {
        std::unique_lock<std::mutex> lock(handle->callsLock);
        handle->closing = true;
        callsEnded = handle->callsEnded.wait_until(lock, endBy,
                                                   [handle] { return handle->callsUnderWay == 0; });
    }
    if (callsEnded) EndUserSession(handle, SessionEnd::Deactivate, LogFile::Drop, endBy);
    handle->uploadEventCallback.store(nullptr);
    handle->downloadEventCallback.store(nullptr);
    // Whichever handle was opened last, none is served any more: transfers still queued
    // on the pool are discarded.
    g_lastHandle.store(nullptr);
    if (!callsEnded) {
        // A session call stuck in a system call (its store on a disk that does not answer)
        // still uses the session's parts: the handle and its session stay for it, never
        // freed, and the caller hears nothing more from them.
        handle->notifier.store(nullptr);
        handle->notifierUser.store(nullptr);
        NRXLOG_WARNING("a call on the handle did not come back in time; the handle is left");
        return NRX_E_STOP_PENDING;
    }
    if (handle->transfersLeftBehind) {
        KeepForLeftBehind(handle);
    } else {
        delete handle;
    }
    NRXLOG_DEBUG("Bye Norix");
    return 0;
}

int NRXC_SetServerInfo(NRXHandle_t* handle, int protocol, const char* host, int port) {
    if (!handle) return NRX_E_HANDLE;
    const HandleCall call(handle);
    if (!call.Entered()) return NRX_E_CANCELLED;
    if (!host) return SetLastError(handle, NRX_E_BAD_ARG);
    EndUserSession(handle, SessionEnd::Deactivate);
    std::unique_ptr<ServerInfo> server;
    switch (ResolveServer(handle, protocol, host, port, &server)) {
        case LookupResult::Resolved:
            handle->server = std::move(server);
            return SetLastError(handle, NRX_OK);
        case LookupResult::Cancelled:
            return SetLastError(handle, NRX_E_CANCELLED);
        default:
            return SetLastError(handle, NRX_E_HOST_UNRESOLVED);
    }
}

int NRXC_GetLastError(NRXHandle_t* handle) {
    if (!handle) return NRX_E_HANDLE;
    std::lock_guard<std::mutex> lock(handle->lock);
    return handle->lastError;
}

int NRXC_RegistNotifier(NRXHandle_t* handle, NRXNotifier notifier, void* user) {
    if (!handle) return NRX_E_HANDLE;
    const HandleCall call(handle);
    if (!call.Entered()) return NRX_E_CANCELLED;
    handle->notifier.store(notifier);
    handle->notifierUser.store(user);
    SetLastError(handle, NRX_OK);
    if (!notifier) return NRX_E_HANDLE;
    if (!handle->user || handle->user->userId.empty()) return NRX_E_HANDLE;
    // One heartbeat per session: the one running is stopped and joined before its
    // successor starts.
    handle->heartbeat.reset();
    handle->heartbeat = std::make_unique<CHeartBeatThread>(handle, *handle->clock);
    return NRX_OK;
}

int NRXC_UnRegistNotifier(NRXHandle_t*, NRXNotifier, void*) {
    return 0;
}

int NRXC_SetIOCallbacks(NRXHandle_t* handle, int direction, IOHandler_t* table) {
    if (!handle) return NRX_E_HANDLE;
    if (!table) return SetLastError(handle, NRX_E_BAD_ARG);
    if (direction != NRX_UPLOAD && direction != NRX_DOWNLOAD) return SetLastError(handle, NRX_OK);
    if (!IsActive(handle)) return SetLastError(handle, NRX_E_NOT_ACTIVE);
    CUtilTransfer* engine =
        direction == NRX_UPLOAD ? handle->uploadEngine.get() : handle->downloadEngine.get();
    if (!engine) return SetLastError(handle, NRX_E_PART_MISSING);
    // A stream the kit opened itself must never reach the caller's slots, nor the
    // reverse: the data slots come all together or not at all.
    const bool dataSlots[] = {table->open != nullptr,   table->close != nullptr,
                              table->read != nullptr,   table->write != nullptr,
                              table->seek != nullptr,   table->readAt != nullptr,
                              table->writeAt != nullptr};
    for (bool set : dataSlots) {
        if (set != dataSlots[0]) return SetLastError(handle, NRX_E_BAD_ARG);
    }
    auto copy = std::make_unique<IOHandler_t>(*table);
    if (!engine->SetIOHandler(copy.get())) return SetLastError(handle, NRX_E_BAD_ARG);
    // The engine uses the new copy from now on; the old one is no task's any more.
    (direction == NRX_UPLOAD ? handle->uploadIO : handle->downloadIO) = std::move(copy);
    return SetLastError(handle, NRX_OK);
}
