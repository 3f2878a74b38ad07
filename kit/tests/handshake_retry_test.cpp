// An upload through a relay that loses every handshake request of one segment's protocol
// session while the file's other segments flow to the same server: the segment goes
// again within the task's retries, and the server holds the file byte for byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ServerUploads.h"
#include "TransferFixture.h"
#include "udp_relay.h"

using namespace Norix;

namespace {

constexpr int kSegment = 65536;
constexpr int kHandshakeType = 1;
constexpr size_t kHeaderSize = 32;
constexpr size_t kSessionIdOffset = 16;

// Made before the server, which is told to announce the relay's port.
struct RelayAhead {
    RelayAhead() : serverPort(nrx_test::FreeUdpPort()), relay(serverPort, {}) {}
    uint16_t serverPort;
    nrx_test::UdpRelay relay;
};

class HandshakeRetryTest : protected RelayAhead, public kittest::TransferTest {
protected:
    HandshakeRetryTest()
        : TransferTest({"--segment-size", std::to_string(kSegment), "--udp-port",
                        std::to_string(serverPort), "--udp-announce-port",
                        std::to_string(relay.port())}) {}

    // Every handshake request of the `nth` protocol session (1: the first) to reach the
    // relay is lost.
    void LoseHandshakesOfSession(size_t nth) {
        relay.dropMatching(
            nrx_test::UdpRelay::kToServer,
            [this, nth](const uint8_t* data, size_t length) {
                if (length < kHeaderSize || (data[1] & 0x0F) != kHandshakeType) return false;
                uint32_t id;
                std::memcpy(&id, data + kSessionIdOffset, sizeof id);
                const uint32_t session = ntohl(id);
                std::lock_guard<std::mutex> lock(mutex_);
                if (std::find(sessions_.begin(), sessions_.end(), session) == sessions_.end())
                    sessions_.push_back(session);
                return sessions_.size() >= nth && sessions_[nth - 1] == session;
            },
            -1);
    }

    size_t Sessions() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sessions_.size();
    }

private:
    std::mutex mutex_;
    std::vector<uint32_t> sessions_;
};

TEST_F(HandshakeRetryTest, ASegmentWhoseHandshakeIsLostWhileOthersFlowGoesAgain) {
    const std::string source = Source("h.bin", 6 * kSegment + 99, 31);
    const std::string id = Package({FileEntry(source)}).at(0);
    LoseHandshakesOfSession(2);
    Engine(NRX_UPLOAD).SetRetryPause(std::chrono::milliseconds(1));
    ASSERT_EQ(NRXC_SendFile(handle, id.c_str(), NRX_FLAG_POOL), 0);
    EXPECT_EQ(WaitUploadEnd(id), (std::vector<std::string>{"16:0", "18:0", "19:0"}));
    // Four rounds of requests were lost, and the segment went again as a new session.
    EXPECT_GE(relay.dropped(nrx_test::UdpRelay::kToServer), 4u);
    EXPECT_EQ(Sessions(), 8u) << "seven segments and the lost one's second attempt";
    EXPECT_TRUE(
        kittest::SameBytes(kittest::ReadFileBytes(kittest::ServerFile(server.DataDir(), id)),
                           kittest::ReadFileBytes(source)));
}

}  // namespace
