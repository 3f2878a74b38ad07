// Test fixtures for the WebSocket backend: a zelt WebSocket server on 127.0.0.1 that accepts
// and waits for every passive client on its own thread, and one-call put and get on a fresh
// client handle, both over TempFolderFiles folders.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer_result.h"
#include "temp_folder_files.h"
#include "zelt/zelt.h"

namespace wstest {

using Bytes = std::vector<uint8_t>;

struct PeerOptions {
    int32_t encryption = 0;
    int32_t maxBitrate = 0;
    ZeltAuthCallback auth = nullptr;
    bool acceptAtOnce = true;  // false: clients stay pending until accept() is called
};

class ServerPeer {
public:
    ServerPeer(TempFolderFiles* files, const PeerOptions& options);
    ~ServerPeer();

    uint16_t port() const { return port_; }
    ZeltHandle* handle() { return server_; }
    // Blocks until `count` passive clients have been waited for.
    std::vector<PeerResult> waitResults(size_t count);
    // With acceptAtOnce false: lets the acceptor take what is pending now and later.
    void acceptNow();
    size_t acceptedCount() const { return accepted_.load(); }
    // Closes the server with whatever it still holds (joins every thread first).
    void close();

private:
    void acceptLoop();

    ZeltHandle* server_ = nullptr;
    uint16_t port_ = 0;
    std::atomic<bool> quit_{false};
    std::atomic<bool> accepting_{true};
    std::atomic<size_t> accepted_{0};
    std::thread acceptor_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::thread> waiters_;
    std::vector<PeerResult> results_;
};

struct ClientOptions {
    int32_t encryption = 0;
    int32_t maxBitrate = 0;
    const ZeltAuthData* auth = nullptr;
    // Called with the open handle just before the put or get (another thread may stop it).
    std::function<void(ZeltHandle*)> onStart;
    // Called once the transfer call returned, before the handle is closed: whatever
    // onStart began on the handle must be over by then.
    std::function<void()> beforeClose;
};

struct ClientResult {
    int32_t rc = 0;
    int32_t lastError = 0;
    TransferStat stat{};
};

// One put or get on a fresh client handle, closed before returning.
ClientResult Put(TempFolderFiles* files, uint16_t port, const std::string& name,
                 const ClientOptions& options = {});
ClientResult Get(TempFolderFiles* files, uint16_t port, const std::string& name,
                 const ClientOptions& options = {});

}  // namespace wstest
