// The kit handle behind the opaque NRXHandle_t, and the process-wide last opened handle.
// Every module reaches its session's parts through the handle, so the handle sits below
// them and names the parts only by declaration; api/NorixKit.cpp, which sees them all,
// makes and deletes handles and defines the functions below.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "NorixKit.h"
#include "compat/KitClock.h"
#include "compat/threadpoll.h"

namespace Norix {

class CCacheManage;
class CHeartBeatThread;
class CHttpSession;
class CIOMonitor;
class CSqlOperator;
class CUtilTransfer;
class CVerifyThread;
struct NRXUserSession_t;

constexpr int kKitVersionMajor = 2;
constexpr int kKitVersionMinor = 1;
constexpr int kKitVersionPatch = 10;
// Sent at activation and written in the welcome line.
constexpr int kKitCompatibility = 3;

struct ServerInfo {
    std::string host;     // as the caller gave it
    std::string address;  // resolved IPv4, dotted
    int port = 0;
    int protocol = 0;  // 0 http, 1 https
};

struct ThreadPoolDeleter {
    void operator()(threadpoll_t* pool) const { threadpoll_destroy(pool); }
};

}  // namespace Norix

struct NRXHandle_t {
    NRXHandle_t();
    ~NRXHandle_t();
    NRXHandle_t(const NRXHandle_t&) = delete;
    NRXHandle_t& operator=(const NRXHandle_t&) = delete;

    // Parts of the active user session, owned by the handle, made and deleted in their
    // fixed orders by KitSession.cpp. Declared so that a part goes before those it uses.
    std::unique_ptr<Norix::CSqlOperator> store;
    std::unique_ptr<Norix::CHttpSession> restSession;
    std::unique_ptr<Norix::CCacheManage> cache;
    std::unique_ptr<Norix::CUtilTransfer> uploadEngine;
    std::unique_ptr<Norix::CUtilTransfer> downloadEngine;
    std::unique_ptr<threadpoll_t, Norix::ThreadPoolDeleter> pool;
    std::unique_ptr<Norix::CVerifyThread> uploadVerifier;
    std::unique_ptr<Norix::CVerifyThread> downloadVerifier;
    std::unique_ptr<Norix::CHeartBeatThread> heartbeat;
    std::unique_ptr<Norix::CIOMonitor> ioMonitor;

    // The time of the timers built for a session; tests put a clock of their own here.
    Norix::KitClock* clock = &Norix::SteadyKitClock();

    std::unique_ptr<Norix::ServerInfo> server;
    std::unique_ptr<Norix::NRXUserSession_t> user;  // copy of the REST session's

    // Registered before transfers run and read on the kit's threads.
    std::atomic<NRXNotifier> notifier{nullptr};
    std::atomic<void*> notifierUser{nullptr};
    std::atomic<NRXNotifier> uploadEventCallback{nullptr};
    std::atomic<NRXNotifier> downloadEventCallback{nullptr};
    std::unique_ptr<IOHandler_t> uploadIO;
    std::unique_ptr<IOHandler_t> downloadIO;
    // A session's end left transfer threads behind (stuck in a system call): their engine
    // still names this handle, so NRXC_Close leaves it allocated. Session calls only.
    bool transfersLeftBehind = false;
    // NRXOPT_CANCEL_REQUESTS: the server requests of every session of this handle end at once
    // while it is not 0.
    std::atomic<int> requestsCancelled{0};

    // The session calls under way (HandleCall), which NRXC_Close cancels and waits for, and
    // whether the handle is closing. Guarded by callsLock.
    std::mutex callsLock;
    std::condition_variable callsEnded;
    int callsUnderWay = 0;
    bool closing = false;

    // Guarded by lock.
    int active = 0;
    int restConnectTimeout = 12;
    int restRequestTimeout = 12;
    // How long the REST session keeps a looked-up server name (60 s, or the environment's
    // NORIX_NAME_CACHE_SECONDS); tests shorten it.
    int restNameCacheSeconds;
    int taskLimit = 6;
    int encryptionType = 0;
    int encryptionBlockSize = 1024;
    int digestMethod = 0;
    int serverRate = 0;
    uint64_t uploadBitrate = 0;
    uint64_t downloadBitrate = 0;
    int protocolBackend = 0;
    int tlsVerify = 1;        // 0: accept any server certificate (self-signed servers)
    std::string tlsCaFile;    // empty: the system's CAs
    std::string segmentSalt;  // a secret: never read back or logged; the kit's default at first
    int lastError = 0;
    std::mutex lock;
};

namespace Norix {

// The handle that transfers are served for: set by NRXC_Open, cleared by NRXC_Close.
NRXHandle_t* LastOpenedHandle();

// Stores code as the handle's last error and answers it.
int SetLastError(NRXHandle_t* handle, int code);

// Held by a session call (one that may wait on a name's lookup or a server request, or ends
// the session) for its whole run, so that NRXC_Close frees the handle only once the call has
// returned. A call that finds the handle closing is not entered: it answers NRX_E_CANCELLED
// and touches the handle no more.
class HandleCall {
public:
    explicit HandleCall(NRXHandle_t* handle);
    ~HandleCall();
    HandleCall(const HandleCall&) = delete;
    HandleCall& operator=(const HandleCall&) = delete;
    bool Entered() const { return handle_ != nullptr; }

private:
    NRXHandle_t* handle_;
};

// The active flag, read under the handle's lock.
bool IsActive(NRXHandle_t* handle);
// The session check of the calls that need parts: NRX_E_NOT_ACTIVE when no session is
// active, else NRX_E_PART_MISSING when partsPresent is false, else NRX_OK.
int SessionReady(NRXHandle_t* handle, bool partsPresent);

}  // namespace Norix
