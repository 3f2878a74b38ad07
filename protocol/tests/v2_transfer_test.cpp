// Client and server of the UDP backend against each other over 127.0.0.1: byte-exact
// round trips, a lossy link, resume after a stop, refusals and failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Poll.h"
#include "auth_by_name.h"
#include "blocks/bitmap.h"
#include "blocks/rbm_file.h"
#include "temp_folder_files.h"
#include "udp_relay.h"
#include "v2_backend/v2_packet.h"
#include "v2_backend/v2_session.h"
#include "v2_test_peer.h"
#include "zelt/zelt_error.h"

using nrx::test::PollUntil;
using nrx_test::UdpRelay;
using v2test::ClientOptions;
using v2test::PeerOptions;
using v2test::RunClient;
using v2test::RunningHandle;
using v2test::ServerPeer;

namespace {

constexpr int kUpload = 1;
constexpr int kDownload = 0;
constexpr size_t kMiB = 1 << 20;
constexpr int32_t kFastStart = 200000000;  // bits per second a client starts sending at
constexpr int32_t kTransferFinished = 1;   // zelt_wait: 1 finished, 2 otherwise

// Datagrams the system's UDP dropped so far in this network namespace for want of room in a
// receiver's buffer (a receiver starved of the processor on a busy machine): real losses.
uint64_t UdpDatagramsDropped() {
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names)) {
        if (names.rfind("Udp: ", 0) != 0 || !std::getline(snmp, values)) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "RcvbufErrors") return std::stoull(value);
    }
    return 0;
}

std::string ResumeName(const std::string& name) {
    return "." + name + ".rbm";
}

// Two folders, the source file on the sending side.
struct Ends {
    TempFolderFiles server;
    TempFolderFiles client;

    TempFolderFiles& sender(int direction) { return direction == kUpload ? client : server; }
    TempFolderFiles& receiver(int direction) { return direction == kUpload ? server : client; }
};

bool IsType(const uint8_t* data, size_t length, int type) {
    return PacketIsVersion2(data, length) && PacketType(data) == type;
}

struct RoundTrip {
    int direction;
    size_t size;
    int32_t encryption;
};

std::vector<RoundTrip> AllRoundTrips() {
    std::vector<RoundTrip> all;
    for (int direction : {kUpload, kDownload}) {
        for (size_t size : {size_t{1}, size_t{991}, size_t{992}, size_t{993}, 3 * kMiB + 17}) {
            for (int32_t encryption : {0, 1, 2, 3, 5}) all.push_back({direction, size, encryption});
        }
    }
    return all;
}

class V2RoundTrip : public ::testing::TestWithParam<RoundTrip> {};

}  // namespace

TEST_P(V2RoundTrip, DeliversTheFileByteExact) {
    const RoundTrip& t = GetParam();
    Ends ends;
    const std::string name = "segment.bin";
    const auto bytes = RandomBytes(t.size, t.size * 7 + t.encryption);
    ends.sender(t.direction).put(name, bytes);

    ServerPeer peer(&ends.server, PeerOptions{t.encryption});
    // A clean link that looks at the first bytes block 0 carries on the wire; what it saw
    // outlives it.
    std::mutex seenLock;
    std::vector<uint8_t> seen;
    UdpRelay relay(peer.port(), UdpRelay::Impairments{});
    relay.dropMatching(
        t.direction == kUpload ? UdpRelay::kToServer : UdpRelay::kToClient,
        [&](const uint8_t* d, size_t n) {
            if (IsType(d, n, ZELT_PKT_DATA) && n >= 48 && d[20] == 0 && d[21] == 0 && d[22] == 0 &&
                d[23] == 0) {
                std::lock_guard<std::mutex> guard(seenLock);
                seen.assign(d + 32, d + 48);
            }
            return false;
        },
        -1);
    ClientOptions options;
    options.encryption = t.encryption;
    options.initialBitsPerSecond = kFastStart;
    TransferStat stat{};
    ASSERT_EQ(RunClient(t.direction, relay.port(), &ends.client, name, options, &stat), 0);
    EXPECT_EQ(stat.bytesDone, static_cast<int64_t>(t.size));
    if (t.size >= 16) {
        std::lock_guard<std::mutex> guard(seenLock);
        ASSERT_EQ(seen.size(), 16u);
        EXPECT_EQ(seen == std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16),
                  t.encryption == 0)
            << "file data travels enciphered exactly when a cipher is chosen";
    }

    const auto children = peer.waitForChildren(1);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].waitResult, 1);
    EXPECT_EQ(children[0].name, name);
    peer.close();

    EXPECT_EQ(ends.receiver(t.direction).get(name), bytes);
    EXPECT_FALSE(ends.receiver(t.direction).exists(ResumeName(name)));
}

INSTANTIATE_TEST_SUITE_P(SizesAndCiphers, V2RoundTrip, ::testing::ValuesIn(AllRoundTrips()),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) {
                             return std::string(info.param.direction == kUpload ? "Upload"
                                                                                : "Download") +
                                    std::to_string(info.param.size) + "Bytes" + "Cipher" +
                                    std::to_string(info.param.encryption);
                         });

// 5 % loss with duplicates, reordering and jitter on both ways; the file still arrives
// byte-exact and the sender's repeats stay bounded, also from a prompt client (no start
// wait, completion acknowledged at once).
TEST(V2Transfer, LossyLinkDeliversByteExactWithBoundedRepeats) {
    struct Case {
        int direction;
        int channels;
        bool prompt;
    };
    const Case cases[] = {{kUpload, 0, false},
                          {kUpload, 2, false},
                          {kDownload, 0, false},
                          {kUpload, 0, true},
                          {kDownload, 0, true}};
    const size_t size = 3 * kMiB;
    uint64_t seed = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.direction == kUpload ? "upload" : "download") +
                     (c.prompt ? ", prompt" : ""));
        Ends ends;
        const auto bytes = RandomBytes(size, seed);
        ends.sender(c.direction).put("lossy", bytes);
        ServerPeer peer(&ends.server, PeerOptions{});
        UdpRelay relay(peer.port(), UdpRelay::Impairments{seed++, 0.05, 0.02, 0.05, 3});
        ClientOptions options;
        options.channels = c.channels;
        options.prompt = c.prompt;
        // Two channels each send at the cap, together at the one channel's starting rate.
        if (c.channels == 2) options.maxBitsPerSecond = 8 * kDefaultRate / 2;
        TransferStat stat{};
        ZeltDelivery delivery{};
        ASSERT_EQ(RunClient(c.direction, relay.port(), &ends.client, "lossy", options, &stat,
                            nullptr, &delivery),
                  0);
        const auto children = peer.waitForChildren(1);
        ASSERT_EQ(children.size(), 1u);
        peer.close();
        EXPECT_EQ(ends.receiver(c.direction).get("lossy"), bytes);

        const int64_t wire = c.direction == kUpload ? stat.wireBytes : children[0].stat.wireBytes;
        const double ratio = static_cast<double>(wire) / size;
        std::printf("wire bytes / file bytes at 5%% loss (%s, %d channels): %.3f\n",
                    c.direction == kUpload ? "upload" : "download", c.channels ? c.channels : 1,
                    ratio);
        ::testing::Test::RecordProperty(std::string("wire_per_file_x1000_") +
                                            (c.direction == kUpload ? "up" : "down") +
                                            std::to_string(c.channels),
                                        static_cast<int>(ratio * 1000));
        // Most of the excess is the tail: once every block went out, the sender repeats
        // what is not acknowledged yet until the next acknowledgement round, so it grows
        // with the sending rate and the acknowledgement delay (a loaded sanitizer run).
        EXPECT_GE(ratio, 1.0);
        EXPECT_LT(ratio, 4.0);
        // The sender's first sends are the file once; its repeats count only on the wire.
        const TransferStat& sender = c.direction == kUpload ? stat : children[0].stat;
        EXPECT_EQ(sender.payloadBytes, static_cast<int64_t>(size));
        EXPECT_GT(relay.dropped(UdpRelay::kToServer) + relay.dropped(UdpRelay::kToClient), 0u);
        // The client's rate samples: a sender counts each block confirmed once (the last
        // few may be told by the end of the transfer instead) and what it found lost on the
        // way; a receiver what arrived, repeats included, and its gaps that reordered
        // packets did not fill.
        const int64_t blocks = (size + kDefaultBlockSize - 1) / kDefaultBlockSize;
        EXPECT_GT(delivery.samples, 0);
        EXPECT_GT(delivery.rate, 0);
        if (c.direction == kUpload) {
            EXPECT_LE(delivery.delivered, blocks);
            EXPECT_GE(delivery.delivered, blocks * 99 / 100);
        } else {
            EXPECT_GE(delivery.delivered, blocks);
        }
        EXPECT_GT(delivery.lost, blocks / 100);
        EXPECT_LT(delivery.lost, blocks / 5);
    }
}

// A clean path loses nothing, and the client's samples count no loss: not at the start, when
// a channel that has received nothing yet reports packet 0 as its newest, nor where a receiver
// reports a packet a round before its bitmap shows the block. Where the system dropped
// datagrams meanwhile (a receiver starved on a busy machine, or another program's), the count
// stays within what it dropped.
TEST(V2Transfer, ACleanLinkCountsNoLoss) {
    struct Case {
        int direction;
        int channels;
    };
    const Case cases[] = {{kUpload, 0}, {kUpload, 3}, {kDownload, 0}};
    const size_t size = 3 * kMiB;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.direction == kUpload ? "upload" : "download") + ", " +
                     std::to_string(c.channels) + " extra channels");
        Ends ends;
        const auto bytes = RandomBytes(size, 5 + c.channels);
        ends.sender(c.direction).put("clean", bytes);
        ServerPeer peer(&ends.server, PeerOptions{});
        ClientOptions options;
        options.channels = c.channels;
        ZeltDelivery delivery{};
        const uint64_t droppedBefore = UdpDatagramsDropped();
        ASSERT_EQ(RunClient(c.direction, peer.port(), &ends.client, "clean", options, nullptr,
                            nullptr, &delivery),
                  0);
        peer.waitForChildren(1);
        const uint64_t dropped = UdpDatagramsDropped() - droppedBefore;
        peer.close();
        EXPECT_EQ(ends.receiver(c.direction).get("clean"), bytes);
        EXPECT_GT(delivery.samples, 0);
        EXPECT_LE(static_cast<uint64_t>(delivery.lost), dropped) << "dropped by the system";
    }
}

// A transfer stopped half way leaves a resume file on the receiving side; the next
// transfer of the same name moves about the rest only.
TEST(V2Transfer, StoppedTransferResumesWithTheRest) {
    const size_t size = 4 * kMiB;
    for (int direction : {kDownload, kUpload}) {
        SCOPED_TRACE(direction == kUpload ? "upload" : "download");
        Ends ends;
        const auto bytes = RandomBytes(size, 99 + direction);
        ends.sender(direction).put("resumed", bytes);
        ServerPeer peer(&ends.server, PeerOptions{});

        RunningHandle running;
        TransferStat first{};
        int32_t firstResult = 0;
        std::thread transfer([&] {
            firstResult = RunClient(direction, peer.port(), &ends.client, "resumed",
                                    ClientOptions{}, &first, &running);
        });
        TransferStat progress{};
        ASSERT_TRUE(PollUntil(
            [&] { return running.stat(&progress) && progress.bytesDone >= int64_t(size / 2); },
            std::chrono::seconds(20)));
        running.stop();
        transfer.join();
        EXPECT_EQ(firstResult, ZELT_E_STOPPED);
        ASSERT_EQ(peer.waitForChildren(1).size(), 1u);
        // A server child saves its resume file as its routine ends, just after the wait.
        EXPECT_TRUE(
            PollUntil([&] { return ends.receiver(direction).exists(ResumeName("resumed")); },
                      std::chrono::seconds(5)));

        TransferStat second{};
        ASSERT_EQ(
            RunClient(direction, peer.port(), &ends.client, "resumed", ClientOptions{}, &second),
            0);
        const auto children = peer.waitForChildren(2);
        peer.close();
        EXPECT_EQ(ends.receiver(direction).get("resumed"), bytes);
        EXPECT_FALSE(ends.receiver(direction).exists(ResumeName("resumed")));

        // New data taken into the file by the receiver in each run, and what the second
        // sender put on the wire (with its repeats).
        const TransferStat& firstReceiver = direction == kUpload ? children[0].stat : first;
        const TransferStat& secondReceiver = direction == kUpload ? children[1].stat : second;
        const TransferStat& secondSender = direction == kUpload ? second : children[1].stat;
        const int64_t rest = static_cast<int64_t>(size) - firstReceiver.payloadBytes;
        std::printf(
            "resume: first run kept %lld bytes; second run took %lld new bytes of the "
            "%lld left and put %lld on the wire\n",
            static_cast<long long>(firstReceiver.payloadBytes),
            static_cast<long long>(secondReceiver.payloadBytes), static_cast<long long>(rest),
            static_cast<long long>(secondSender.wireBytes));
        EXPECT_GT(firstReceiver.payloadBytes, 0);
        // The resume file leaves out the byte of the newest bit: up to 8 blocks come again.
        EXPECT_GE(secondReceiver.payloadBytes, rest);
        EXPECT_LE(secondReceiver.payloadBytes, rest + 8 * 992);
    }
}

// A sender that vanished (killed, its link gone) leaves its server child waiting out its
// keep-alive; a new session of the same file ends that child, which writes out what it
// took and saves its resume file, before the new one reads that file and writes. The old
// child never writes after the new one started, and the file arrives whole.
TEST(V2Transfer, ANewReceiverOfAFileEndsTheOneBeforeItFirst) {
    const size_t size = 4 * kMiB;
    Ends ends;
    const auto bytes = RandomBytes(size, 31);
    ends.client.put("twice", bytes);
    ServerPeer peer(&ends.server, PeerOptions{});
    UdpRelay relay(peer.port(), UdpRelay::Impairments{});
    RunningHandle running;
    int32_t firstResult = 0;
    std::thread first([&] {
        firstResult = RunClient(kUpload, relay.port(), &ends.client, "twice", ClientOptions{},
                                nullptr, &running);
    });
    TransferStat progress{};
    ASSERT_TRUE(PollUntil(
        [&] { return running.stat(&progress) && progress.bytesDone >= int64_t(size / 4); },
        std::chrono::seconds(20)));
    // From here on nothing of the first client reaches the server, not even its FIN.
    const auto everything = [](const uint8_t*, size_t) { return true; };
    relay.dropMatching(UdpRelay::kToServer, everything, -1);
    relay.dropMatching(UdpRelay::kToClient, everything, -1);
    running.stop();
    first.join();
    EXPECT_EQ(firstResult, ZELT_E_STOPPED);

    TransferStat second{};
    ASSERT_EQ(RunClient(kUpload, peer.port(), &ends.client, "twice", ClientOptions{}, &second), 0);
    const auto children = peer.waitForChildren(2);
    peer.close();
    ASSERT_EQ(children.size(), 2u);
    // The old child ended first, stopped by the new session rather than by its time-out.
    EXPECT_EQ(children[0].lastError, ZELT_E_STOPPED);
    EXPECT_EQ(children[1].waitResult, kTransferFinished);
    EXPECT_GT(children[0].stat.payloadBytes, 0);
    // What the old child wrote and its resume file claimed was not sent again.
    EXPECT_LT(children[1].stat.payloadBytes, static_cast<int64_t>(size));
    EXPECT_EQ(ends.server.get("twice"), bytes);
    EXPECT_FALSE(ends.server.exists(ResumeName("twice")));
}

// A resume file left by another file of the same name is not trusted: the receiving
// server drops it; the receiving client, which already offered it, deletes it and fails
// the open, and the next open moves the whole file.
TEST(V2Transfer, StaleResumeFileIsNeverTrusted) {
    const size_t staleSize = 3 * kMiB;
    const size_t size = 2 * kMiB + 5;
    for (int direction : {kUpload, kDownload}) {
        SCOPED_TRACE(direction == kUpload ? "upload" : "download");
        Ends ends;
        BitmapList* stale = CreateBitmapList(staleSize, 0, 992, 0);
        for (int64_t b = 0; b < 1000; ++b) BitmapListSetBit(stale, b);
        ASSERT_EQ(SaveRBMFile(stale, ends.receiver(direction).callbacks(), "stale"), 0);
        DestroyBitmapList(stale);
        const auto bytes = RandomBytes(size, 21);
        ends.sender(direction).put("stale", bytes);
        ServerPeer peer(&ends.server, PeerOptions{});
        if (direction == kDownload) {
            EXPECT_EQ(RunClient(direction, peer.port(), &ends.client, "stale", ClientOptions{}),
                      ZELT_E_HANDSHAKE);
            EXPECT_FALSE(ends.client.exists(ResumeName("stale")));
        }
        ASSERT_EQ(RunClient(direction, peer.port(), &ends.client, "stale", ClientOptions{}), 0);
        peer.waitForChildren(direction == kDownload ? 2 : 1);
        peer.close();
        EXPECT_EQ(ends.receiver(direction).get("stale"), bytes);
    }
}

TEST(V2Transfer, RefusalsBecomeTheirLocalCodes) {
    struct Case {
        const char* what;
        PeerOptions server;
        std::string auth;
        int direction;
        int32_t expected;
    };
    const ZeltAuthCallback wantsSecret = [](ZeltHandle*, const uint8_t* data, int32_t length) {
        return length == 6 && std::memcmp(data, "secret", 6) == 0 ? 0 : 1;
    };
    const Case cases[] = {
        {"busy", PeerOptions{0, 0, nullptr}, "", kUpload, ZELT_E_PEER_BUSY},
        {"authentication refused", PeerOptions{0, 8, wantsSecret}, "guess", kUpload,
         ZELT_E_PEER_AUTH},
        {"no authentication data", PeerOptions{0, 8, wantsSecret}, "", kUpload, ZELT_E_PEER_AUTH},
        {"authentication accepted", PeerOptions{0, 8, wantsSecret}, "secret", kUpload, 0},
        {"file not on the server", PeerOptions{}, "", kDownload, ZELT_E_PEER_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ends ends;
        const auto bytes = RandomBytes(5000, 3);
        ends.client.put("asked", bytes);
        ServerPeer peer(&ends.server, c.server);
        ClientOptions options;
        options.auth = c.auth;
        EXPECT_EQ(RunClient(c.direction, peer.port(), &ends.client, "asked", options), c.expected);
        if (c.expected != 0) {
            // Nothing was set up: no child to accept, no file made.
            EXPECT_EQ(zelt_accept(peer.listener()), nullptr);
            EXPECT_EQ(peer.accepted(), 0u);
            if (c.direction == kUpload) {
                EXPECT_FALSE(ends.server.exists("asked"));
            }
        } else {
            peer.waitForChildren(1);
            peer.close();
            EXPECT_EQ(ends.server.get("asked"), bytes);
        }
    }
}

// A host decides per transfer: the callback reads the name, may pick the refusal's status,
// and may set the cipher the transfer's key is made for.
TEST(V2Transfer, AuthenticationCallbackSeesTheTransferAndChoosesItsAnswer) {
    const struct {
        const char* name;
        int32_t expected;
    } cases[] = {{"busy", ZELT_E_PEER_BUSY},
                 {"missing", ZELT_E_PEER_NOT_FOUND},
                 {"unknown", ZELT_E_PEER_AUTH},
                 {"ciphered", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ends ends;
        const auto bytes = RandomBytes(40000, 11);
        ends.client.put(c.name, bytes);
        ServerPeer peer(&ends.server, PeerOptions{0, 8, AuthByName});
        ClientOptions options;
        options.encryption = 2;  // the listener itself is set to send in the clear
        EXPECT_EQ(RunClient(kUpload, peer.port(), &ends.client, c.name, options), c.expected);
        if (c.expected != 0) {
            EXPECT_EQ(peer.accepted(), 0u);
            EXPECT_FALSE(ends.server.exists(c.name));
            continue;
        }
        peer.waitForChildren(1);
        peer.close();
        EXPECT_EQ(ends.server.get(c.name), bytes);
    }
}

TEST(V2Transfer, UnsafeNamesAreRefusedLocally) {
    TempFolderFiles files;
    const std::string names[] = {"a/b", "../up", "x..y", "a\\b", std::string(256, 'n')};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(RunClient(kUpload, 9, &files, name, ClientOptions{}), ZELT_E_BAD_ARG);
        EXPECT_EQ(RunClient(kDownload, 9, &files, name, ClientOptions{}), ZELT_E_BAD_ARG);
    }
    EXPECT_EQ(RunClient(kDownload, 9, &files, std::string(255, 'n'), ClientOptions{}),
              ZELT_E_TIMEOUT)
        << "255 bytes is a valid name; nobody answers on port 9";
}

// A downloading receiver that has the whole file ends on its sender's FIN. Here every FIN
// is lost until the sending child has ended and its handle was closed, as a server closes
// it; the receiver's finished acknowledgements after that, to a listener that no longer
// holds the session, still bring a FIN (without one the receiver would wait out its
// keep-alive, seconds with the file complete). A FIN counts after two such
// acknowledgements, a round apart: none the child sent before its close is still on its way.
TEST(V2Transfer, FinishedReceiverHearsTheEndAfterItsSenderIsClosed) {
    Ends ends;
    const std::string name = "segment.bin";
    const auto bytes = RandomBytes(3 * kMiB + 17, 65);
    ends.server.put(name, bytes);
    PeerOptions peerOptions;
    peerOptions.closeEnded = true;
    ServerPeer peer(&ends.server, peerOptions);
    UdpRelay relay(peer.port(), UdpRelay::Impairments{});
    std::atomic<int> finishedAcksAfterClose{0};
    std::atomic<int> finsAfterClose{0};
    relay.dropMatching(
        UdpRelay::kToServer,
        [&](const uint8_t* d, size_t n) {
            AckView ack;
            if (peer.closed() > 0 && IsType(d, n, ZELT_PKT_ACK) &&
                DecodeAck(d, static_cast<int>(n), &ack) == 0 && ack.hasBitmap &&
                ack.bitmap.finished) {
                ++finishedAcksAfterClose;
            }
            return false;
        },
        -1);
    relay.dropMatching(
        UdpRelay::kToClient,
        [&](const uint8_t* d, size_t n) {
            if (!IsType(d, n, ZELT_PKT_FIN)) return false;
            if (finishedAcksAfterClose.load() < 2) return true;
            ++finsAfterClose;
            return false;
        },
        -1);
    ClientOptions options;
    options.prompt = true;
    options.initialBitsPerSecond = kFastStart;
    ASSERT_EQ(RunClient(kDownload, relay.port(), &ends.client, name, options), 0);
    EXPECT_GT(finsAfterClose.load(), 0)
        << "the receiver ended without a FIN: it waited out its keep-alive";
    EXPECT_EQ(ends.client.get(name), bytes);
    peer.close();
}

// A server that never answers: the handshake gives up after four rounds; a link that
// loses every acknowledgement: the sender's keep-alive runs out.
TEST(V2Transfer, SilentPeerTimesOut) {
    Ends ends;
    ends.client.put("quiet", RandomBytes(20000, 5));
    ServerPeer peer(&ends.server, PeerOptions{});
    UdpRelay relay(peer.port(), UdpRelay::Impairments{});
    relay.dropMatching(
        UdpRelay::kToClient, [](const uint8_t* d, size_t n) { return IsType(d, n, ZELT_PKT_ACK); },
        -1);
    EXPECT_EQ(RunClient(kUpload, relay.port(), &ends.client, "quiet", ClientOptions{}),
              ZELT_E_TIMEOUT);
    peer.close();
}

// Lost handshake answers are asked for again; a channel whose traffic never reaches the
// server is left out and the other one carries the file.
TEST(V2Transfer, LostHandshakeAnswersAndADeadChannel) {
    Ends ends;
    const auto bytes = RandomBytes(300000, 8);
    ends.client.put("two", bytes);
    ServerPeer peer(&ends.server, PeerOptions{});
    UdpRelay relay(peer.port(), UdpRelay::Impairments{});
    relay.dropMatching(
        UdpRelay::kToClient,
        [](const uint8_t* d, size_t n) { return IsType(d, n, ZELT_PKT_HANDSHAKE); }, 2);
    // Channel 1 names itself in the high nibble of header byte 3.
    relay.dropMatching(
        UdpRelay::kToServer, [](const uint8_t* d, size_t n) { return n >= 32 && d[3] >> 4 == 1; },
        -1);
    ClientOptions options;
    options.channels = 2;
    ASSERT_EQ(RunClient(kUpload, relay.port(), &ends.client, "two", options), 0);
    peer.waitForChildren(1);
    peer.close();
    EXPECT_EQ(ends.server.get("two"), bytes);
}

// A write that fails on the receiving side is never reported as a delivered file, and
// leaves no resume file that would claim the unwritten blocks.
TEST(V2Transfer, FailedWriteIsNeverSuccess) {
    const size_t size = 200000;
    for (int direction : {kDownload, kUpload}) {
        SCOPED_TRACE(direction == kUpload ? "upload" : "download");
        Ends ends;
        ends.sender(direction).put("fails", RandomBytes(size, 4));
        ends.receiver(direction).failWritesFrom(size - 1);
        ServerPeer peer(&ends.server, PeerOptions{});
        const int32_t rc =
            RunClient(direction, peer.port(), &ends.client, "fails", ClientOptions{});
        const auto children = peer.waitForChildren(1);
        peer.close();
        ASSERT_EQ(children.size(), 1u);
        if (direction == kDownload) {
            EXPECT_EQ(rc, ZELT_E_FILE_ACCESS);
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(children[0].waitResult, 2);
            EXPECT_EQ(children[0].lastError, ZELT_E_FILE_ACCESS);
        }
        EXPECT_FALSE(ends.receiver(direction).exists(ResumeName("fails")));
    }
}

// Closing a listener while an accepted child transfers stops the child; its handle stays
// valid until it is closed itself.
TEST(V2Transfer, ClosingTheListenerStopsItsAcceptedChildren) {
    Ends ends;
    ends.client.put("long", RandomBytes(8 * kMiB, 6));
    zelt_global_init();
    ZeltHandle* listener = zelt_open(ZELT_ROLE_SERVER, ZELT_BACKEND_UDP);
    zelt_setCallbacks(listener, ends.server.callbacks());
    ASSERT_EQ(zelt_bind(listener, "127.0.0.1", 0), 0);
    ASSERT_EQ(zelt_listen(listener, 4), 0);
    int32_t rc = 0;
    std::thread client(
        [&] { rc = RunClient(kUpload, v2test::ListenerPort(listener), &ends.client, "long", {}); });
    ZeltHandle* child = nullptr;
    ASSERT_TRUE(PollUntil([&] { return (child = zelt_accept(listener)) != nullptr; },
                          std::chrono::seconds(10)));
    TransferStat stat{};
    ASSERT_TRUE(PollUntil(
        [&] {
            return zelt_getOpt(child, ZELT_OPT_STAT, &stat, sizeof stat) == 0 && stat.wireBytes > 0;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(zelt_close(listener), 0);
    EXPECT_EQ(zelt_wait(child), 2);
    client.join();
    // The child's reset ends the sender, or, when a send meets the closed port first and
    // fails the client's only channel, its keep-alive does.
    EXPECT_TRUE(rc == ZELT_E_STOPPED || rc == ZELT_E_TIMEOUT) << rc;
    EXPECT_EQ(zelt_close(child), 0);
}
