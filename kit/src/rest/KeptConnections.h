// Connections, host names and TLS sessions kept between a REST connection's exchanges:
// one libcurl share and the locks libcurl takes around each use of it.
//
// Threading: libcurl locks and unlocks from any thread that runs an exchange on the share.
// Ownership: owns the share; destroy it only after every exchange using it has returned.
#pragma once

#include <curl/curl.h>

#include <mutex>

namespace Norix {

class KeptConnections {
public:
    // Runs libcurl's global set-up first, once per process. A share that cannot be made
    // leaves Share() null: every exchange then opens its own connection.
    KeptConnections();
    ~KeptConnections();
    KeptConnections(const KeptConnections&) = delete;
    KeptConnections& operator=(const KeptConnections&) = delete;

    CURLSH* Share() const { return share_; }

private:
    std::mutex locks_[CURL_LOCK_DATA_LAST];
    CURLSH* share_ = nullptr;
};

}  // namespace Norix
