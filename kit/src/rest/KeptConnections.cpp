#include "rest/KeptConnections.h"

namespace Norix {
namespace {

std::once_flag g_curlInit;

void LockShared(CURL*, curl_lock_data kind, curl_lock_access, void* locks) {
    static_cast<std::mutex*>(locks)[kind].lock();
}

void UnlockShared(CURL*, curl_lock_data kind, void* locks) {
    static_cast<std::mutex*>(locks)[kind].unlock();
}

}  // namespace

KeptConnections::KeptConnections() {
    // libcurl's global set-up is not thread-safe and must run once per process, before
    // any share or handle is made.
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_ALL); });
    CURLSH* share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &LockShared);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &UnlockShared);
    curl_share_setopt(share, CURLSHOPT_USERDATA, locks_);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    share_ = share;
}

KeptConnections::~KeptConnections() {
    if (share_) curl_share_cleanup(share_);
}

}  // namespace Norix
