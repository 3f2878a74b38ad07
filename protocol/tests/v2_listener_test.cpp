// The listener's intake over real UDP sockets on 127.0.0.1: datagrams taken in batches as
// they came, a receive buffer sized past the system's cap when the process may, and
// handshakes handled off the data path, so a slow authentication stalls no running upload.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder_files.h"
#include "v2_backend/v2_datagrams.h"
#include "v2_test_peer.h"
#include "zsys/ossocket.h"

using v2test::ClientOptions;
using v2test::PeerOptions;
using v2test::RunClient;
using v2test::ServerPeer;

namespace {

constexpr int kUpload = 1;

// A UDP socket bound to an ephemeral port of 127.0.0.1; its address in *address.
int BoundSocket(sockaddr_in* address) {
    const int fd = sock_udp_open(1 << 20);
    *address = {};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof *address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0)
        ADD_FAILURE() << "no socket on 127.0.0.1";
    return fd;
}

// Datagram i: `length` bytes, the first holding i.
std::vector<uint8_t> Datagram(int i, size_t length) {
    std::vector<uint8_t> data(length, static_cast<uint8_t>(0xA0 + i % 16));
    data[0] = static_cast<uint8_t>(i);
    return data;
}

}  // namespace

TEST(ListenerIntake, BatchesTakeDatagramsInOrderWithTheirSizesAndSources) {
    sockaddr_in to{}, fromA{}, fromB{};
    const int receiver = BoundSocket(&to);
    const int a = BoundSocket(&fromA);
    const int b = BoundSocket(&fromB);
    auto batch = std::make_unique<DatagramBatch>();
    errno = 0;
    EXPECT_EQ(batch->receive(receiver, true), -1) << "nothing waits yet";
    EXPECT_EQ(errno, EAGAIN);

    // More than two batches' worth, of sizes from one byte to one past a block, from two
    // senders taking turns.
    const size_t sizes[] = {1, 32, 700, sizeof batch->blocks[0].packet,
                            sizeof batch->blocks[0].packet + 1};
    const int count = 2 * kDatagramBatch + 7;
    for (int i = 0; i < count; ++i) {
        const std::vector<uint8_t> data = Datagram(i, sizes[i % 5]);
        ASSERT_EQ(sendto(i % 2 ? b : a, data.data(), data.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(data.size()));
    }
    std::vector<int> perCall;
    for (int taken = 0; taken < count;) {
        const int n = batch->receive(receiver, true);
        ASSERT_GT(n, 0) << "after " << taken;
        perCall.push_back(n);
        for (int k = 0; k < n; ++k, ++taken) {
            SCOPED_TRACE("datagram " + std::to_string(taken));
            const size_t sent = sizes[taken % 5];
            EXPECT_EQ(batch->lengths[k], sent) << "a cut datagram reports its real size";
            const std::vector<uint8_t> data = Datagram(taken, sent);
            const size_t kept = std::min(sent, sizeof batch->blocks[0].packet);
            EXPECT_TRUE(std::equal(data.begin(), data.begin() + kept, batch->blocks[k].packet));
            EXPECT_EQ(batch->from[k].sin_port, (taken % 2 ? fromB : fromA).sin_port);
        }
    }
    EXPECT_EQ(perCall, (std::vector<int>{kDatagramBatch, kDatagramBatch, 7}));
    for (int fd : {receiver, a, b}) close(fd);
}

TEST(ListenerIntake, AReceiveBufferIsSizedPastTheSystemCapWhenTheProcessMay) {
    int cap = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
    ASSERT_GT(cap, 0);
    const int asked = std::max(2 * cap, 8 << 20);
    const int fd = sock_udp_open(asked);
    ASSERT_GE(fd, 0);
    int granted = 0;
    socklen_t length = sizeof granted;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length), 0);
    close(fd);
    // The kernel reports twice what was set, the rest for its bookkeeping.
    if (geteuid() == 0) {
        EXPECT_GE(granted, 2 * asked);
    } else {
        EXPECT_EQ(granted, 2 * cap) << "without the right, as much as the cap allows";
    }
}

namespace {

// The second transfer's authentication waits until the first transfer has ended on the
// server (or 10 s); whether it saw that end.
struct SlowAuthentication {
    std::mutex lock;
    std::condition_variable changed;
    bool firstEnded = false;
    std::atomic<bool> sawFirstEnd{false};
};
SlowAuthentication* slow = nullptr;

int32_t AuthWaitingForTheFirstEnd(ZeltHandle* handle, const uint8_t*, int32_t) {
    char name[64] = {};
    zelt_getName(handle, name, sizeof name - 1);
    if (std::string(name) != "second.bin") return 0;
    std::unique_lock<std::mutex> guard(slow->lock);
    slow->sawFirstEnd =
        slow->changed.wait_for(guard, std::chrono::seconds(10), [] { return slow->firstEnded; });
    return 0;
}

}  // namespace

TEST(ListenerIntake, AnUploadRunsToItsEndWhileAnotherTransfersAuthenticationWaits) {
    SlowAuthentication state;
    slow = &state;
    TempFolderFiles server, client;
    client.put("first.bin", RandomBytes(4 << 20, 71));
    client.put("second.bin", RandomBytes(4096, 72));
    PeerOptions peerOptions;
    peerOptions.auth = AuthWaitingForTheFirstEnd;
    ServerPeer peer(&server, peerOptions);
    // About two seconds on the wire, so the second handshake comes while it runs.
    ClientOptions capped;
    capped.maxBitsPerSecond = 16000000;
    capped.initialBitsPerSecond = 16000000;
    std::thread first(
        [&] { EXPECT_EQ(RunClient(kUpload, peer.port(), &client, "first.bin", capped), 0); });
    for (int i = 0; i < 500 && peer.accepted() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(peer.accepted(), 1u);
    std::thread second([&] {
        EXPECT_EQ(RunClient(kUpload, peer.port(), &client, "second.bin", ClientOptions{}), 0);
    });
    const std::vector<PeerResult> firstEnd = peer.waitForChildren(1);
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.firstEnded = true;
    }
    state.changed.notify_all();
    first.join();
    second.join();
    EXPECT_TRUE(state.sawFirstEnd) << "the first upload stalled behind the authentication";
    ASSERT_EQ(firstEnd.size(), 1u);
    EXPECT_EQ(firstEnd[0].name, "first.bin");
    EXPECT_EQ(firstEnd[0].waitResult, 1) << "finished";
    peer.waitForChildren(2);
    peer.close();
    EXPECT_EQ(server.get("first.bin"), client.get("first.bin"));
    EXPECT_EQ(server.get("second.bin"), client.get("second.bin"));
    slow = nullptr;
}
