// The sender's batches as they reach a 127.0.0.1 socket: every datagram is the one its block
// makes sent alone, byte for byte and in order, whether the kernel takes runs of equal
// datagrams as segmentation-offload messages, the socket's path refuses them, or the kernel
// does not know the option at all. The kernels that refuse are played through the socket
// layer's system calls; the datagrams still cross a real socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "loopback_udp.h"
#include "peer_result.h"
#include "v2_backend/v2_packet.h"
#include "v2_backend/v2_sender.h"
#include "v2_backend/v2_session.h"
#include "zsys/ossocket.h"

namespace {

// How the played kernel treats a segmentation-offload message.
enum class Kernel {
    kTakes,    // cuts it into its datagrams
    kRefuses,  // its path answers `error`
    kOld,      // knows no such option: ignores it and sends the whole run as one datagram
};

struct Played {
    Kernel kernel = Kernel::kTakes;
    int error = 0;
    int room = -1;   // datagrams the socket takes before it stays full; -1: any number
    int runs = 0;    // segmentation-offload messages asked for
    int probes = 0;  // times the option was asked after
};
Played* g_played = nullptr;

bool CarriesSegmentSize(const msghdr* message) {
    for (const cmsghdr* c = CMSG_FIRSTHDR(message); c;
         c = CMSG_NXTHDR(const_cast<msghdr*>(message), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) return true;
    }
    return false;
}

ssize_t PlayedSendmsg(int socket, const msghdr* message, int flags) {
    if (!CarriesSegmentSize(message)) return sendmsg(socket, message, flags);
    ++g_played->runs;
    switch (g_played->kernel) {
        case Kernel::kTakes:
            return sendmsg(socket, message, flags);
        case Kernel::kOld: {
            msghdr plain = *message;
            plain.msg_control = nullptr;
            plain.msg_controllen = 0;
            return sendmsg(socket, &plain, flags);
        }
        case Kernel::kRefuses:
            break;
    }
    errno = g_played->error;
    return -1;
}

int PlayedGetsockopt(int socket, int level, int name, void* value, socklen_t* length) {
    if (level == SOL_UDP && name == UDP_SEGMENT) {
        ++g_played->probes;
        if (g_played->kernel == Kernel::kOld) {
            errno = ENOPROTOOPT;
            return -1;
        }
    }
    return getsockopt(socket, level, name, value, length);
}

int PlayedSendmmsg(int socket, mmsghdr* messages, unsigned int count, int flags) {
    if (g_played->room < 0) return sendmmsg(socket, messages, count, flags);
    if (g_played->room == 0) {
        errno = EAGAIN;
        return -1;
    }
    const int sent =
        sendmmsg(socket, messages, std::min(count, static_cast<unsigned>(g_played->room)), flags);
    if (sent > 0) g_played->room -= sent;
    return sent;
}

const SockSendCalls kPlayedCalls = {PlayedSendmsg, PlayedSendmmsg, PlayedGetsockopt};

// Puts the played calls in place for one test.
struct PlayedKernel {
    explicit PlayedKernel(Played* played) {
        g_played = played;
        sock_use_send_calls(&kPlayedCalls);
    }
    ~PlayedKernel() {
        sock_use_send_calls(nullptr);
        g_played = nullptr;
    }
};

// The next datagram on `fd` within 2 s; empty when none came.
std::vector<uint8_t> NextDatagram(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return {};
    std::vector<uint8_t> bytes(1 << 16);
    const ssize_t n = recv(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

constexpr int kBlock = 1316;
constexpr int kChannel = 2;

// A batch as the sender draws one late in an upload: 50 full blocks, the file's shorter
// last block, then 10 full blocks that go out again. Even blocks carry their payload in
// place in a read buffer, odd ones in the block (as enciphered or read on a miss).
struct Batch {
    static constexpr int kCount = 61;
    std::unique_ptr<ZeltBlock[]> blocks{new ZeltBlock[kCount]};
    const uint8_t* payloads[kCount];
    std::vector<uint8_t> file = RandomBytes(60 * kBlock + 500, 7);

    Batch() {
        for (int i = 0; i < kCount; ++i) {
            const int id = i <= 50 ? i : i - 11;
            const int length = id == 50 ? 500 : kBlock;
            ZeltBlock& block = blocks[i];
            block.blockId = static_cast<uint32_t>(id);
            block.payloadLength = length;
            const uint8_t* bytes = file.data() + static_cast<size_t>(id) * kBlock;
            if (i % 2) {
                std::memcpy(block.payload(), bytes, static_cast<size_t>(length));
                payloads[i] = block.payload();
            } else {
                payloads[i] = bytes;
            }
        }
    }

    // Block i sent alone: its header as the sender filled it, then its payload.
    std::vector<uint8_t> alone(int i) const {
        std::vector<uint8_t> datagram(blocks[i].packet, blocks[i].packet + kVripHeaderSize);
        datagram.insert(datagram.end(), payloads[i], payloads[i] + blocks[i].payloadLength);
        return datagram;
    }
};

// Sends one batch on `session` and checks what reaches `capture`.
void SendAndCompare(ZeltSession* session, int capture) {
    Batch batch;
    int sent = 0;
    ASSERT_EQ(unreliableSendBlocks(session, kChannel, batch.blocks.get(), batch.payloads,
                                   Batch::kCount, &sent),
              0);
    EXPECT_EQ(sent, Batch::kCount);
    for (int i = 0; i < Batch::kCount; ++i) {
        SCOPED_TRACE("datagram " + std::to_string(i));
        const std::vector<uint8_t> got = NextDatagram(capture);
        const std::vector<uint8_t> alone = batch.alone(i);
        ASSERT_EQ(got.size(), alone.size());
        EXPECT_TRUE(got == alone);
    }
    pollfd p{capture, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing more";
}

void Activate(ZeltSession* session) {
    ChannelStat& stat = session->stats[kChannel];
    stat.sendRate.store(125000000);
    stat.active.store(ZELT_STAT_ACTIVE);
    session->statSpan.store(kChannel + 1);
}

}  // namespace

// Two batches a row: a client's on its channel's connected socket, both from its one
// session; a server's on the listener's socket, from two of its children, which learn
// the socket's refusal together.
TEST(V2Send, BatchesPutTheDatagramsOfSingleSendsOnTheWire) {
    struct Case {
        const char* what;
        Kernel kernel;
        int error;
        int runsFirst;   // segmentation-offload messages of the first batch
        int runsSecond;  // and of the second
    };
    const Case cases[] = {
        // 48 full datagrams fill a message; then 2 and the short one; then the last 10.
        {"runs taken", Kernel::kTakes, 0, 3, 3},
        {"runs refused: no checksum offload", Kernel::kRefuses, EIO, 1, 0},
        {"runs refused: longer than the path", Kernel::kRefuses, EINVAL, 1, 0},
        {"runs refused: not supported", Kernel::kRefuses, EOPNOTSUPP, 1, 0},
        {"runs refused: no such option", Kernel::kRefuses, ENOPROTOOPT, 1, 0},
        {"a kernel without the option", Kernel::kOld, 0, 0, 0},
    };
    for (const bool server : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(server ? "server, " : "client, ") + c.what);
            Played played;
            played.kernel = c.kernel;
            played.error = c.error;
            PlayedKernel kernel(&played);
            sockaddr_in captureAddress{}, senderAddress{};
            const int capture = nrxtest::LoopbackUdpSocket(4 << 20, &captureAddress);
            const int sender = nrxtest::LoopbackUdpSocket(4 << 20, &senderAddress);
            ZeltSession* first = nullptr;
            ZeltSession* second = nullptr;
            ZeltSession* listener = nullptr;
            if (server) {
                listener = CreateSession(ZELT_ROLE_SERVER);
                listener->socket = sender;
                first = CreateSession(ZELT_ROLE_SERVER);
                second = CreateSession(ZELT_ROLE_SERVER);
                for (ZeltSession* child : {first, second}) {
                    child->child = true;
                    child->parent = listener;
                    child->stats[kChannel].peer = captureAddress;
                    child->stats[kChannel].peerLength = sizeof captureAddress;
                }
            } else {
                ASSERT_EQ(connect(sender, reinterpret_cast<sockaddr*>(&captureAddress),
                                  sizeof captureAddress),
                          0);
                first = second = CreateSession(ZELT_ROLE_CLIENT);
                first->channels[kChannel].socket = sender;
                first->channels[kChannel].state.store(ZELT_CHANNEL_READY);
            }
            Activate(first);
            Activate(second);

            SendAndCompare(first, capture);
            EXPECT_EQ(played.runs, c.runsFirst);
            played.runs = 0;
            SendAndCompare(second, capture);
            EXPECT_EQ(played.runs, c.runsSecond) << "a refusal holds for the socket";
            EXPECT_EQ(played.probes, 1) << "the option is asked after once a socket";
            if (!server) {
                EXPECT_EQ(first->channels[kChannel].state.load(), ZELT_CHANNEL_READY);
            }

            SessionRelease(first);
            if (second != first) SessionRelease(second);
            if (listener) SessionRelease(listener);
            close(capture);
            close(sender);
        }
    }
}

// A socket that stays full skips the rest of a batch: those packets never left, so the next
// batch's go on with their numbers and a receiver sees no gap, which it would count as lost.
TEST(V2Send, PacketsASocketSkippedLeaveNoGapInTheChannelsNumbers) {
    Played played;
    played.kernel = Kernel::kRefuses;  // plain datagrams, through the played sendmmsg
    played.error = EIO;
    played.room = 20;
    PlayedKernel kernel(&played);
    sockaddr_in captureAddress{}, senderAddress{};
    const int capture = nrxtest::LoopbackUdpSocket(4 << 20, &captureAddress);
    const int sender = nrxtest::LoopbackUdpSocket(4 << 20, &senderAddress);
    ASSERT_EQ(connect(sender, reinterpret_cast<sockaddr*>(&captureAddress), sizeof captureAddress),
              0);
    ZeltSession* session = CreateSession(ZELT_ROLE_CLIENT);
    session->channels[kChannel].socket = sender;
    session->channels[kChannel].state.store(ZELT_CHANNEL_READY);
    Activate(session);

    uint16_t expected = 0;
    for (const int room : {20, -1}) {
        SCOPED_TRACE("room for " + std::to_string(room));
        played.room = room;
        Batch batch;
        int sent = 0;
        ASSERT_EQ(unreliableSendBlocks(session, kChannel, batch.blocks.get(), batch.payloads,
                                       Batch::kCount, &sent),
                  0);
        EXPECT_EQ(sent, room < 0 ? Batch::kCount : room);
        for (int i = 0; i < sent; ++i) {
            const std::vector<uint8_t> got = NextDatagram(capture);
            DataHeader header{};
            ASSERT_EQ(ParseDataHeader(got.data(), got.size(), &header), 0);
            EXPECT_EQ(header.channelSeq, expected++);
        }
    }
    EXPECT_EQ(session->channels[kChannel].state.load(), ZELT_CHANNEL_READY);
    SessionRelease(session);
    close(capture);
    close(sender);
}
