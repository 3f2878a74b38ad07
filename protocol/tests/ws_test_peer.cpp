/*
 * Runs real put and get transfers over loopback. Run opens a fresh client handle, applies the
 * options, blocks in the transfer, and reads the error and statistics before closing the handle.
 * ServerPeer listens on a port the system picks; its acceptor thread gives each passive client a
 * waiter thread that stores a PeerResult. lock_ guards the waiters and results, and changed_ wakes
 * tests that wait for them. Teardown joins the acceptor first, because it is the one that adds
 * waiters.
 */
#include "ws_test_peer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "zelt/zelt_peer.h"

namespace wstest {

namespace {

ClientResult Run(TempFolderFiles* files, uint16_t port, const std::string& name,
                 const ClientOptions& options, bool put) {
    ClientResult result;
    ZeltHandle* h = zelt_open(ZELT_ROLE_CLIENT, ZELT_BACKEND_WS);
    if (!h) {
        ADD_FAILURE() << "zelt_open failed";
        result.rc = ZELT_E_NO_MEMORY;
        return result;
    }
    zelt_setCallbacks(h, files->callbacks());
    EXPECT_EQ(zelt_setOpt(h, ZELT_OPT_ENCRYPTION, &options.encryption, 4), 0);
    EXPECT_EQ(zelt_setOpt(h, ZELT_OPT_MAX_BITRATE, &options.maxBitrate, 4), 0);
    if (options.auth) {
        EXPECT_EQ(zelt_setOpt(h, ZELT_OPT_AUTH_DATA, options.auth, 132), 0);
    }
    if (options.onStart) options.onStart(h);
    result.rc = put ? zelt_putFile(h, "127.0.0.1", port, name.c_str(), nullptr, 0)
                    : zelt_getFile(h, "127.0.0.1", port, name.c_str());
    result.lastError = zelt_getLastError(h);
    zelt_getOpt(h, ZELT_OPT_STAT, &result.stat, sizeof result.stat);
    if (options.beforeClose) options.beforeClose();
    EXPECT_EQ(zelt_close(h), 0);
    return result;
}

}  // namespace

ServerPeer::ServerPeer(TempFolderFiles* files, const PeerOptions& options) {
    accepting_.store(options.acceptAtOnce);
    server_ = zelt_open(ZELT_ROLE_SERVER, ZELT_BACKEND_WS);
    if (!server_) {
        ADD_FAILURE() << "no server";
        return;
    }
    zelt_setCallbacks(server_, files->callbacks());
    EXPECT_EQ(zelt_setOpt(server_, ZELT_OPT_ENCRYPTION, &options.encryption, 4), 0);
    EXPECT_EQ(zelt_setOpt(server_, ZELT_OPT_MAX_BITRATE, &options.maxBitrate, 4), 0);
    if (options.auth) {
        // The callback itself is passed as the value, not the address of a variable holding it,
        // unlike the integer options above.
        EXPECT_EQ(zelt_setOpt(server_, ZELT_OPT_AUTH_CALLBACK,
                              reinterpret_cast<const void*>(options.auth), sizeof(void*)),
                  0);
    }
    EXPECT_EQ(zelt_bind(server_, "127.0.0.1", 0), 0);
    EXPECT_EQ(zelt_listen(server_, 8), 0);
    port_ = static_cast<uint16_t>(zelt_peer_port(server_));
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ServerPeer::~ServerPeer() {
    close();
}

void ServerPeer::acceptLoop() {
    while (!quit_.load()) {
        if (!accepting_.load()) {
            std::unique_lock<std::mutex> lock(lock_);
            // The flags are set without lock_, so a notification can slip in just before this
            // wait. The 20 ms limit bounds the delay when that happens.
            changed_.wait_for(lock, std::chrono::milliseconds(20));
            continue;
        }
        // A short wait keeps the teardown quick.
        ZeltHandle* h = zelt_peer_accept(server_, 20);
        if (!h) continue;
        accepted_++;
        std::lock_guard<std::mutex> guard(lock_);
        // The waiter takes lock_ only after its transfer has ended and its handle is closed, so a
        // stored result means the passive side is finished. Results stand in order of completion,
        // not of acceptance.
        waiters_.emplace_back([this, h] {
            const PeerResult r = WaitForPeerResult(h);
            EXPECT_EQ(zelt_close(h), 0);
            std::lock_guard<std::mutex> guard(lock_);
            results_.push_back(r);
            changed_.notify_all();
        });
    }
}

std::vector<PeerResult> ServerPeer::waitResults(size_t count) {
    std::unique_lock<std::mutex> lock(lock_);
    // There is no time limit: asking for more results than there are passive clients blocks for
    // ever.
    changed_.wait(lock, [&] { return results_.size() >= count; });
    return results_;
}

void ServerPeer::acceptNow() {
    accepting_.store(true);
    changed_.notify_all();
}

void ServerPeer::close() {
    // Makes a second close harmless, as when the destructor follows an explicit call, and covers a
    // server that failed to open.
    if (!server_) return;
    quit_.store(true);
    changed_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    // Every passive client ends once its active side has gone, so its waiter returns.
    std::vector<std::thread> waiters;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The threads are moved out so that they can be joined without lock_; each needs that lock
        // to store its result, and joining while holding it would deadlock.
        waiters.swap(waiters_);
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(zelt_close(server_), 0);
    server_ = nullptr;
}

ClientResult Put(TempFolderFiles* files, uint16_t port, const std::string& name,
                 const ClientOptions& options) {
    return Run(files, port, name, options, true);
}

ClientResult Get(TempFolderFiles* files, uint16_t port, const std::string& name,
                 const ClientOptions& options) {
    return Run(files, port, name, options, false);
}

}  // namespace wstest
