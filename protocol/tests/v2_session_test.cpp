// The UDP session's operations and its packet handling, driven with crafted packets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Poll.h"
#include "blocks/bitmap.h"
#include "temp_folder_files.h"
#include "v2_backend/delivery_rate.h"
#include "v2_backend/v2_control.h"
#include "v2_backend/v2_handshake.h"
#include "v2_backend/v2_packet.h"
#include "v2_backend/v2_receiver.h"
#include "v2_backend/v2_sender.h"
#include "v2_backend/v2_session.h"
#include "v2_backend/v2_shutdown.h"
#include "v2_test_peer.h"
#include "zelt/zelt_error.h"

namespace {

// A UDP socket on 127.0.0.1 for crafted traffic.
struct RawSocket {
    int fd = -1;
    uint16_t port = 0;

    RawSocket() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t length = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
        port = ntohs(addr.sin_port);
    }
    ~RawSocket() { close(fd); }

    void sendTo(uint16_t to, const uint8_t* data, size_t length,
                const sockaddr_in* exact = nullptr) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(to);
        sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(exact ? exact : &addr),
               sizeof addr);
    }

    // The next datagram within 3 s; empty when none came.
    std::vector<uint8_t> receive(sockaddr_in* from = nullptr) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) != 1) return {};
        std::vector<uint8_t> bytes(2048);
        sockaddr_in source{};
        socklen_t length = sizeof source;
        const ssize_t n = recvfrom(fd, bytes.data(), bytes.size(), 0,
                                   reinterpret_cast<sockaddr*>(&source), &length);
        if (from) *from = source;
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return bytes;
    }
};

std::vector<uint8_t> HandshakeRequest(uint32_t id, int channel, int direction,
                                      const std::string& name, int64_t size,
                                      uint32_t blockSize = 992) {
    std::vector<uint8_t> packet(kVripHeaderSize + kHandshakeRequestLimit);
    EncodeHandshakeHeader(packet.data(), id, channel, 1);
    HandshakeBody body{};
    body.direction = static_cast<uint8_t>(direction);
    body.fileSize = size;
    body.blockSize = blockSize;
    std::memcpy(body.name, name.data(), name.size());
    body.nameLength = static_cast<int32_t>(name.size());
    const int n =
        EncodeHandshakeBody(body, packet.data() + kVripHeaderSize, kHandshakeRequestLimit);
    packet.resize(kVripHeaderSize + n);
    return packet;
}

bool IsFinishedAck(const std::vector<uint8_t>& datagram) {
    AckView view;
    return !datagram.empty() &&
           DecodeAck(datagram.data(), static_cast<int>(datagram.size()), &view) == 0 &&
           view.hasBitmap && view.bitmap.finished;
}

int AnswerStatus(const std::vector<uint8_t>& answer) {
    return answer.size() > kHandshakeStatusOffset ? answer[kHandshakeStatusOffset] : -1;
}

ZeltSession* Session(ZeltHandle* handle) {
    return static_cast<ZeltSession*>(handle->object);
}

// A client handle, paced by its caller or not; null when either call fails.
ZeltHandle* OpenClient(bool paced) {
    ZeltHandle* h = zelt_open(ZELT_ROLE_CLIENT, ZELT_BACKEND_UDP);
    const int32_t on = paced ? 1 : 0;
    if (h && zelt_setOpt(h, ZELT_OPT_PACED, &on, 4) != 0) {
        zelt_close(h);
        return nullptr;
    }
    return h;
}

// The session of client handle `h` receiving a file of 20 blocks on channel 0.
ZeltSession* ReceivingTransfer(ZeltHandle* h) {
    ZeltSession* session = Session(h);
    session->blockSize = 992;
    session->fileSize = 992 * 20;
    session->bitmap.store(CreateBitmapList(session->fileSize, 0, 992, 0));
    ActivateChannelStat(session, 0);
    SetSessionState(session, ZELT_STATE_TRANSFERRING);
    return session;
}

}  // namespace

TEST(V2Session, OptionsTakeTheirRangesAndRefuseTheRest) {
    zelt_global_init();
    ZeltHandle* h = zelt_open(ZELT_ROLE_CLIENT, ZELT_BACKEND_UDP);
    ASSERT_NE(h, nullptr);
    struct Case {
        int32_t option;
        int32_t value;
        int32_t expected;
    };
    const Case cases[] = {
        {ZELT_OPT_MAX_BITRATE, 7, ZELT_E_BAD_ARG},
        {ZELT_OPT_MAX_BITRATE, 8, 0},
        {ZELT_OPT_INIT_BITRATE, 7, ZELT_E_BAD_ARG},
        {ZELT_OPT_INIT_BITRATE, 80, 0},
        {ZELT_OPT_BLOCK_SIZE, 0, ZELT_E_BAD_ARG},
        {ZELT_OPT_BLOCK_SIZE, 1325, ZELT_E_BAD_ARG},
        {ZELT_OPT_BLOCK_SIZE, 1324, 0},
        {ZELT_OPT_ENCRYPTION, 6, ZELT_E_UNSUPPORTED},
        {ZELT_OPT_ENCRYPTION, -1, ZELT_E_UNSUPPORTED},
        {ZELT_OPT_ENCRYPTION, 5, 0},
        {ZELT_OPT_BUFFER_BLOCKS, -1, ZELT_E_BAD_ARG},
        {ZELT_OPT_BUFFER_BLOCKS, 0, 0},
        {ZELT_OPT_NOOP, 0, 0},
        {ZELT_OPT_PROMPT, 2, ZELT_E_BAD_ARG},
        {ZELT_OPT_PROMPT, 1, 0},
        {3, 0, ZELT_E_NOT_FOUND},
        {2, 0, ZELT_E_NOT_FOUND},
        {ZELT_OPT_PACED, 2, ZELT_E_BAD_ARG},
        {ZELT_OPT_PACED, 0, 0},
        {14, 0, ZELT_E_NOT_FOUND},
        {ZELT_OPT_ACK_PERIOD, -1, ZELT_E_BAD_ARG},
        {ZELT_OPT_ACK_PERIOD, 201, ZELT_E_BAD_ARG},
        {ZELT_OPT_ACK_PERIOD, 20, 0},
        {ZELT_OPT_STAT, 0, ZELT_E_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_EQ(zelt_setOpt(h, c.option, &c.value, 4), c.expected) << c.value;
    }
    EXPECT_EQ(Session(h)->maxRate.load(), 1) << "option 0 with 8 bits/s";
    EXPECT_EQ(Session(h)->currentRate.load(), 10);

    struct Mtu {
        int32_t mtu, blockSize;
    };
    for (const Mtu& m : {Mtu{1052, 980}, Mtu{1024, 992}, Mtu{1500, 1316}, Mtu{9000, 1316}}) {
        ASSERT_EQ(zelt_setOpt(h, ZELT_OPT_MTU, &m.mtu, 4), 0);
        int32_t blockSize = 0;
        ASSERT_EQ(zelt_getOpt(h, ZELT_OPT_BLOCK_SIZE, &blockSize, 4), 0);
        EXPECT_EQ(blockSize, m.blockSize) << m.mtu;
    }

    ZeltAuthData auth{};
    for (int32_t length : {0, 129}) {
        auth.length = length;
        EXPECT_EQ(zelt_setOpt(h, ZELT_OPT_AUTH_DATA, &auth, sizeof auth), ZELT_E_BAD_ARG) << length;
    }
    auth.length = 40;
    EXPECT_EQ(zelt_setOpt(h, ZELT_OPT_AUTH_DATA, &auth, sizeof auth), 0);
    EXPECT_EQ(Session(h)->authLength, 40);

    TransferStat stat;
    std::memset(&stat, 0xAB, sizeof stat);
    ASSERT_EQ(zelt_getOpt(h, ZELT_OPT_STAT, &stat, sizeof stat), 0);
    const TransferStat zero{};
    EXPECT_EQ(std::memcmp(&stat, &zero, sizeof stat), 0) << "a fresh handle reads all zero";
    EXPECT_EQ(zelt_getOpt(h, ZELT_OPT_STAT, &stat, 100), ZELT_E_BAD_ARG)
        << "a short record is refused";
    EXPECT_EQ(zelt_getOpt(h, ZELT_OPT_ENCRYPTION, &stat, 4), ZELT_E_NOT_FOUND);
    EXPECT_EQ(zelt_addInterface(h), ZELT_E_UNSUPPORTED);
    EXPECT_EQ(zelt_close(h), 0);
}

TEST(V2Session, NameWaitListenAndAcceptEdges) {
    zelt_global_init();
    ZeltHandle* client = zelt_open(ZELT_ROLE_CLIENT, ZELT_BACKEND_UDP);
    std::strcpy(Session(client)->name, "abcdef");
    char name[8];
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(zelt_getName(client, name, 4), 0);
    EXPECT_EQ(std::string(name, 5), "abcdx") << "four bytes, no terminator";
    EXPECT_EQ(zelt_getName(client, name, 0), ZELT_E_BAD_ARG);
    EXPECT_EQ(zelt_getName(client, nullptr, 4), ZELT_E_BAD_ARG);
    EXPECT_EQ(zelt_accept(client), nullptr);
    EXPECT_EQ(zelt_stopPutFile(client), 0);
    EXPECT_EQ(zelt_wait(client), 2) << "stopped with its loops ended";
    EXPECT_EQ(zelt_getLastError(client), ZELT_E_STOPPED);
    EXPECT_EQ(SessionEndWithEvent(Session(client), 1), ZELT_E_BUSY) << "the first event stays";
    EXPECT_EQ(zelt_close(client), 0);

    ZeltHandle* server = zelt_open(ZELT_ROLE_SERVER, ZELT_BACKEND_UDP);
    EXPECT_EQ(zelt_listen(server, 2), ZELT_E_BAD_ARG) << "nothing bound yet";
    ASSERT_EQ(zelt_bind(server, "127.0.0.1", 0), 0);
    EXPECT_EQ(zelt_bind(server, "127.0.0.1", 0), ZELT_E_BIND);
    EXPECT_EQ(zelt_listen(server, 2), 0);
    EXPECT_EQ(zelt_listen(server, 2), ZELT_E_BUSY);
    EXPECT_EQ(zelt_accept(server), nullptr);
    EXPECT_EQ(zelt_close(server), 0);

    ZeltSession* session = CreateSession(ZELT_ROLE_CLIENT);
    for (int i = 0; i < kMaxChannels; ++i) ASSERT_EQ(v2_zelt_bind(session, "127.0.0.1", 0), 0);
    EXPECT_EQ(v2_zelt_bind(session, "127.0.0.1", 0), ZELT_E_NO_MEMORY) << "a 17th channel";
    SessionShutdown(session);
    SessionRelease(session);
}

TEST(V2Session, TokensAddUpToTheRateExactly) {
    struct Case {
        int32_t blockSize;
        uint32_t rate;
        int64_t stepUsec;
        int steps;
        uint64_t tokens;
    };
    const Case cases[] = {
        {992, 992000, 1000, 1, 1},             // one block per millisecond
        {992, 992000, 999, 1, 0},              // not yet a whole block
        {992, 5242880, 1000, 1000, 5285},      // the default rate for one second
        {1316, 117500000, 1000, 1000, 89285},  // 940 Mbit/s: an 11.2 us interval, not 11
        {1316, 117500000, 1100, 1000, 98214},  // token steps that are late
        {1316, 1, 1000000, 1316, 1},           // one block in 1316 seconds
        {992, 4000000000u, 1, 1, 4},           // several blocks per microsecond
    };
    for (const Case& c : cases) {
        uint64_t carry = 0;
        uint64_t tokens = 0;
        for (int i = 0; i < c.steps; ++i) {
            tokens += TokensEarned(c.stepUsec, c.rate, c.blockSize, &carry);
        }
        EXPECT_EQ(tokens, c.tokens) << c.blockSize << " bytes at " << c.rate;
    }
}

// The sending thread earns its own tokens: a channel's first count starts its clock with an
// initial burst of ten blocks, an idle channel or one without a rate earns nothing, and what a
// channel earns follows its rate.
TEST(V2Session, TheSenderEarnsEachChannelsTokensAtItsRate) {
    ZeltSession* session = CreateSession(ZELT_ROLE_CLIENT);
    session->blockSize = 1000;
    ActivateChannelStat(session, 0);
    ActivateChannelStat(session, 2);            // channel 1 stays idle
    session->stats[0].sendRate.store(1000000);  // a thousand blocks a second
    session->stats[1].sendRate.store(1000000);
    session->stats[2].sendRate.store(0);
    EarnTokens(session);
    EXPECT_EQ(session->stats[0].tokens.load(), 10) << "the first count holds the initial burst";
    int32_t channel = -1;
    EXPECT_EQ(WaitForTokens(session, 10, &channel), 10) << "taken at once";
    session->stats[0].tokenTime.tv_usec -= 40000;  // 40 ms ago
    if (session->stats[0].tokenTime.tv_usec < 0) {
        session->stats[0].tokenTime.tv_usec += 1000000;
        session->stats[0].tokenTime.tv_sec -= 1;
    }
    EarnTokens(session);
    EXPECT_GE(session->stats[0].tokens.load(), 40);
    EXPECT_LT(session->stats[0].tokens.load(), 50);
    EXPECT_EQ(session->stats[1].tokens.load(), 0);
    EXPECT_EQ(session->stats[2].tokens.load(), 0);
    EXPECT_GE(WaitForTokens(session, 64, &channel), 40);
    EXPECT_EQ(channel, 0);

    // A sender that fell behind is owed nothing: a second unused gives a batch at most (at
    // this rate; a faster channel holds what it earns in 16 ms), not a second's burst.
    session->stats[0].tokenTime.tv_sec -= 1;
    EarnTokens(session);
    EXPECT_EQ(session->stats[0].tokens.load(), 64);
    session->stats[0].tokens.store(0);
    session->stats[0].sendRate.store(125000000);  // a gigabit: 125 blocks a millisecond
    session->stats[0].tokenTime.tv_sec -= 1;
    EarnTokens(session);
    EXPECT_EQ(session->stats[0].tokens.load(), 2000);
    SessionShutdown(session);
    SessionRelease(session);
}

// A sender whose channels earn nothing comes back from its wait for tokens after 100 ms with
// none, to look at its time-outs, however slowly it is paced: it waited for ever.
TEST(V2Session, AWaitForTokensThatEarnsNoneEndsAfterTheLoopsWait) {
    ZeltSession* session = CreateSession(ZELT_ROLE_CLIENT);
    session->blockSize = 1000;
    ActivateChannelStat(session, 0);
    session->stats[0].sendRate.store(1);  // a block in 1000 s
    EarnTokens(session);                  // starts the clock
    session->stats[0].tokens.store(0);    // its initial burst spent
    int32_t channel = -1;
    auto waited =
        std::async(std::launch::async, [&] { return WaitForTokens(session, 64, &channel); });
    const bool back = waited.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    EXPECT_TRUE(back) << "still waiting after 2 s";
    if (!back) SetSessionState(session, ZELT_STATE_CLOSED);  // lets the wait go
    EXPECT_EQ(waited.get(), back ? 0 : -1);
    SessionShutdown(session);
    SessionRelease(session);
}

// A sender holding part of a batch waits for the rest rather than sending a few blocks a call: at
// a gigabit the 2 ms it sleeps earn the batch; at a block a second it takes what it holds after
// one sleep instead of waiting for a minute.
TEST(V2Session, TheSenderTakesWholeBatchesUnlessTheRateIsSlow) {
    struct Case {
        uint32_t rate;
        int32_t taken;
    };
    const Case cases[] = {{125000000, 64}, {1000, 5}};
    for (const Case& c : cases) {
        ZeltSession* session = CreateSession(ZELT_ROLE_CLIENT);
        session->blockSize = 1000;
        ActivateChannelStat(session, 0);
        session->stats[0].sendRate.store(c.rate);
        EarnTokens(session);  // starts the clock
        session->stats[0].tokens.store(5);
        int32_t channel = -1;
        EXPECT_EQ(WaitForTokens(session, 64, &channel), c.taken) << c.rate << " bytes a second";
        EXPECT_EQ(channel, 0);
        SessionShutdown(session);
        SessionRelease(session);
    }
}

// What a sender still had in flight at the finish reaches a finished receiver in a burst:
// one answer a millisecond, not one a packet.
TEST(V2Session, AFinishedReceiverAnswersABurstOnceAMillisecond) {
    RawSocket sender;
    ZeltSession* session = CreateSession(ZELT_ROLE_CLIENT);
    session->blockSize = 992;
    session->fileSize = 992 * 4;
    BitmapList* list = CreateBitmapList(session->fileSize, 0, 992, 0);
    for (int b = 0; b < 4; ++b) BitmapListSetBit(list, b);
    session->bitmap.store(list);
    session->finished.store(true);
    const int channel = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(sender.port);
    ASSERT_EQ(connect(channel, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    session->channels[0].socket = channel;
    session->channels[0].state.store(ZELT_CHANNEL_READY);
    session->channelCount = 1;

    const uint32_t first = SessionClock(session);
    for (int i = 0; i < 200; ++i) AnswerWithFinishedAck(session, sockaddr_in{});
    const uint32_t last = SessionClock(session);
    uint32_t answers = 0;
    uint8_t datagram[2048];
    for (ssize_t n; (n = recv(sender.fd, datagram, sizeof datagram, MSG_DONTWAIT)) > 0;) {
        EXPECT_TRUE(IsFinishedAck(std::vector<uint8_t>(datagram, datagram + n)));
        ++answers;
    }
    EXPECT_GE(answers, 1u);
    EXPECT_LE(answers, last - first + 1);
    SessionShutdown(session);
    SessionRelease(session);
}

TEST(V2Session, DataPacketsOutsideTheFileOrOfTheWrongLengthDoNotFit) {
    ZeltSession* session = CreateSession(ZELT_ROLE_CLIENT);
    session->blockSize = 1316;
    session->fileSize = 5LL * 1024 * 1024 * 1024 + 100;  // offsets past 32 bits
    const uint32_t lastBlock = static_cast<uint32_t>(session->fileSize / 1316);
    const int32_t tail = static_cast<int32_t>(session->fileSize % 1316);
    struct Case {
        uint32_t blockId;
        int32_t length;
        uint8_t high, low;
        bool fits;
    };
    const Case cases[] = {
        {0, 1316, 0, 0, true},
        {0, 1315, 0, 0, false},
        {4000000, 1316, 2, 2, true},
        {4000000, 1316, 2, 3, false},
        {lastBlock, tail, 0, 0, true},
        {lastBlock, 1316, 0, 0, false},
        {lastBlock + 1, tail, 0, 0, false},
        {0xFFFFFFFFu, 1316, 0, 0, false},
    };
    for (const Case& c : cases) {
        ZeltBlock block{};
        block.blockId = c.blockId;
        block.payloadLength = c.length;
        block.channelHigh = c.high;
        block.channelLow = c.low;
        EXPECT_EQ(DataBlockFits(session, &block), c.fits) << c.blockId << " " << c.length;
    }
    SessionShutdown(session);
    SessionRelease(session);
}

TEST(V2Session, PacketNumbersCountLossAndReordering) {
    ZeltSession* session = CreateSession(ZELT_ROLE_CLIENT);
    session->blockSize = 992;
    session->fileSize = 992 * 20;
    session->bitmap.store(CreateBitmapList(session->fileSize, 0, 992, 0));
    ActivateChannelStat(session, 0);
    const uint16_t numbers[] = {7, 8, 10, 9, 11};
    const int32_t lostAfter[] = {6, 6, 7, 7, 7};
    const int32_t reorderedAfter[] = {0, 0, 0, 1, 1};
    for (int i = 0; i < 5; ++i) {
        ZeltBlock block{};
        block.channelSeq = numbers[i];
        block.blockId = numbers[i];
        block.payloadLength = 992;
        block.arrivalTime = 100 + i;
        zelt_processPacket(session, &block, block.payload());
        // The first packet, 7, counts 0..6 as lost from the start.
        EXPECT_EQ(session->stats[0].totalLost, lostAfter[i]) << numbers[i];
        EXPECT_EQ(session->stats[0].reordered, reorderedAfter[i]) << numbers[i];
    }
    EXPECT_EQ(session->stats[0].maxSeq, 11);
    EXPECT_EQ(session->payloadBytes.load(), 5 * 992) << "block 9 arrived late and still counts";
    SessionShutdown(session);
    SessionRelease(session);
}

// An unpaced receiver's estimator measures one send rate a window, so a new rate restarts
// the window. A paced receiver's caller changes its rate every few hundred ms and reads the
// window's loss and arrival: its window keeps counting, so it still closes after a second.
TEST(V2Session, APacedReceiversWindowKeepsCountingWhenThePeersRateChanges) {
    for (const bool paced : {false, true}) {
        SCOPED_TRACE(paced ? "paced" : "not paced");
        ZeltSession* session = CreateSession(ZELT_ROLE_CLIENT);
        session->paced = paced;
        session->blockSize = 992;
        session->fileSize = 992 * 20;
        session->bitmap.store(CreateBitmapList(session->fileSize, 0, 992, 0));
        ActivateChannelStat(session, 0);
        ChannelStat& stat = session->stats[0];
        // The first packet starts the window; packet 3 is lost; the rate changes with 4.
        const uint16_t numbers[] = {1, 2, 4, 5};
        const uint32_t rates[] = {1000, 1000, 2000, 2000};
        for (int i = 0; i < 4; ++i) {
            ZeltBlock block{};
            block.channelSeq = numbers[i];
            block.blockId = numbers[i];
            block.payloadLength = 992;
            block.sendRate = rates[i];
            block.arrivalTime = 200 + 100 * i;
            zelt_processPacket(session, &block, block.payload());
        }
        EXPECT_EQ(stat.peerRate, 2000u);
        EXPECT_EQ(stat.windowStart, paced ? 200u : 400u);
        EXPECT_EQ(stat.windowPackets, paced ? 4 : 2);
        EXPECT_EQ(stat.windowLost, 1) << "packet 3";
        SessionShutdown(session);
        SessionRelease(session);
    }
}

TEST(V2Session, LossCountsChosenByAPeerNeverOverflow) {
    ZeltSession* session = CreateSession(ZELT_ROLE_CLIENT);
    session->blockSize = 992;
    session->fileSize = 992 * 20;
    session->bitmap.store(CreateBitmapList(session->fileSize, 0, 992, 0));
    ActivateChannelStat(session, 0);
    // Every packet claims the largest forward jump that still counts as loss: 16381 lost
    // each time, past 2^31 in all.
    uint16_t seq = 0;
    const int packets = 140000;
    for (int i = 0; i < packets; ++i) {
        seq = static_cast<uint16_t>(seq + 16382);
        ZeltBlock block{};
        block.channelSeq = seq;
        block.blockId = i % 20;
        block.payloadLength = 992;
        block.arrivalTime = 100;
        zelt_processPacket(session, &block, block.payload());
    }
    EXPECT_GT(session->stats[0].totalLost, int64_t{INT32_MAX});
    EXPECT_EQ(session->stats[0].totalLost, session->lostTotal);
    SessionShutdown(session);
    SessionRelease(session);
}

TEST(V2Session, AcknowledgementsSetRatesAndRefuseStaleOnes) {
    ZeltSession* session = CreateSession(ZELT_ROLE_CLIENT);
    session->bitmap.store(CreateBitmapList(992 * 100, 0, 992, 0));
    uint8_t packets[1][kAckPacketSize];
    int length = 0;
    auto ack = [&](uint16_t number, ChannelReport report, bool reset = false) {
        AckHeader header{session->id, 0, false, number};
        if (reset) return EncodeRstAck(packets[0], kAckPacketSize, header);
        BuildAckRound(header, &report, 1, false, 0, nullptr, 0, 0, packets, &length, 1);
        return length;
    };
    ChannelStat& stat = session->stats[0];
    stat.sendRate.store(1000);
    stat.tokens.store(50);

    // Same rate asked: tokens kept. Another rate: tokens dropped first.
    ASSERT_EQ(processZeltAck(session, packets[0], ack(1, {0, 0, 0, 0, 0, 0, 0, 1000})), 0);
    EXPECT_EQ(stat.tokens.load(), 50);
    ASSERT_EQ(processZeltAck(session, packets[0], ack(2, {0, 0, 0, 0, 0, 0, 0, 2000})), 0);
    EXPECT_EQ(stat.tokens.load(), 0);
    EXPECT_EQ(stat.sendRate.load(), 2000u);

    // A slow round trip cuts the rate to nine tenths only past four base round trips.
    stat.baseRtt = 700;
    ASSERT_EQ(processZeltAck(session, packets[0], ack(3, {0, 2500, 0, 0, 0, 0, 0, 0})), 0);
    EXPECT_EQ(stat.sendRate.load(), 2000u);
    stat.baseRtt = 600;
    ASSERT_EQ(processZeltAck(session, packets[0], ack(4, {0, 2500, 0, 0, 0, 0, 0, 0})), 0);
    EXPECT_EQ(stat.sendRate.load(), 1800u);
    EXPECT_EQ(stat.rtt.load(), 2500);

    // An older number changes nothing, not even the keep-alive time.
    session->lastAckTime.store(7);
    EXPECT_EQ(processZeltAck(session, packets[0], ack(3, {0, 0, 0, 0, 0, 0, 0, 9999})),
              ZELT_E_STALE_ACK);
    EXPECT_EQ(stat.sendRate.load(), 1800u);
    EXPECT_EQ(session->lastAckTime.load(), 7u);

    EXPECT_EQ(processZeltAck(session, packets[0], ack(5, {}, true)), ZELT_E_SEND) << "a reset";
    packets[0][32] = 11;
    EXPECT_EQ(processZeltAck(session, packets[0], 40), ZELT_E_BAD_ARG);
    SessionShutdown(session);
    SessionRelease(session);
}

// A fake server answers the client's handshake; a data packet sent before the answer
// does not fail the open, and the answer's status or name decides.
TEST(V2Session, ClientHandshakeTakesOnlyAnswersForItsTransfer) {
    struct Case {
        const char* what;
        uint8_t status;
        const char* answerName;
        uint32_t blockSize;
        int32_t expected;
    };
    const Case cases[] = {
        {"accepted", 0, "seg", 992, 0},
        {"busy", 4, "seg", 992, ZELT_E_PEER_BUSY},
        {"status 3", 3, "seg", 992, ZELT_E_PEER_REFUSED},
        {"auth", 5, "seg", 992, ZELT_E_PEER_AUTH},
        {"other name", 0, "other", 992, ZELT_E_HANDSHAKE},
        {"other block size", 0, "seg", 980, ZELT_E_HANDSHAKE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawSocket server;
        ZeltSession* session = CreateSession(ZELT_ROLE_CLIENT);
        std::thread fake([&] {
            sockaddr_in client{};
            std::vector<uint8_t> request = server.receive(&client);
            ASSERT_GE(request.size(), 48u);
            const uint32_t id = PacketSessionId(request.data());
            // First something that is no handshake answer: a data packet of the session.
            ZeltBlock junk{};
            junk.sessionId = id;
            junk.payloadLength = 10;
            initVripHeader(&junk);
            server.sendTo(0, junk.packet, 42, &client);
            std::vector<uint8_t> answer =
                HandshakeRequest(id, 0, 1, c.answerName, 5000, c.blockSize);
            std::memcpy(answer.data(), request.data(), kVripHeaderSize);
            answer[kHandshakeStatusOffset] = c.status;
            server.sendTo(0, answer.data(), answer.size(), &client);
        });
        EXPECT_EQ(zelt_connect2(session, 1, "127.0.0.1", server.port, "seg", 5000, 992),
                  c.expected);
        fake.join();
        if (c.expected == 0) {
            EXPECT_EQ(session->channels[0].state.load(), ZELT_CHANNEL_READY);
            EXPECT_NE(session->bitmap.load(), nullptr);
            EXPECT_EQ(session->stats[0].active.load(), ZELT_STAT_ACTIVE);
            // The confirmation follows the answer: round mark 01 00.
            std::vector<uint8_t> confirmation = server.receive();
            ASSERT_GE(confirmation.size(), 32u);
            EXPECT_EQ(confirmation[6], 1);
            EXPECT_EQ(confirmation[7], 0);
        }
        SessionShutdown(session);
        SessionRelease(session);
    }
}

// Crafted requests and data against a listener: a set-up channel keeps its address, a
// child keeps the transfer its first request fixed, unsafe names and block size 0 are
// refused, and data from another address does not reach the file.
TEST(V2Session, ListenerGuardsChannelsTransfersAndNames) {
    TempFolderFiles files;
    v2test::ServerPeer peer(&files, v2test::PeerOptions{});
    RawSocket a, b;
    const uint32_t id = 0x5EED0001;

    struct Case {
        const char* what;
        RawSocket* from;
        std::vector<uint8_t> request;
        int status;
    };
    const Case cases[] = {
        {"first request", &a, HandshakeRequest(id, 0, 1, "guarded", 1984), 0},
        {"repeated from its address", &a, HandshakeRequest(id, 0, 1, "guarded", 1984), 0},
        {"channel 0 from another address", &b, HandshakeRequest(id, 0, 1, "guarded", 1984), 6},
        {"another name", &b, HandshakeRequest(id, 1, 1, "other", 1984), 6},
        {"another direction", &b, HandshakeRequest(id, 1, 0, "guarded", 0), 6},
        {"another size", &b, HandshakeRequest(id, 1, 1, "guarded", 5000), 6},
        {"path in the name", &a, HandshakeRequest(id + 1, 0, 1, "../escape", 100), 6},
        {"slash in the name", &a, HandshakeRequest(id + 2, 0, 1, "a/b", 100), 6},
        {"backslash in the name", &a, HandshakeRequest(id + 3, 0, 1, "a\\b", 100), 6},
        {"overlong name", &a, HandshakeRequest(id + 4, 0, 1, std::string(256, 'n'), 100), 6},
        {"block size 0", &a, HandshakeRequest(id + 5, 0, 0, "zero", 0, 0), 6},
        {"header only", &a, std::vector<uint8_t>(32, 0), 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> request = c.request;
        if (request.size() == 32) EncodeHandshakeHeader(request.data(), id + 6, 0, 1);
        c.from->sendTo(peer.port(), request.data(), request.size());
        EXPECT_EQ(AnswerStatus(c.from->receive()), c.status);
    }
    EXPECT_FALSE(files.exists("escape"));
    EXPECT_FALSE(files.exists("a"));

    // Block 0 from b first, then from a: only a's bytes reach the file.
    ASSERT_TRUE(
        nrx::test::PollUntil([&] { return peer.accepted() == 1; }, std::chrono::seconds(5)));
    auto data = [&](uint8_t fill) {
        ZeltBlock block{};
        block.sessionId = id;
        block.blockId = 0;
        block.payloadLength = 992;
        initVripHeader(&block);
        std::memset(block.payload(), fill, 992);
        return std::vector<uint8_t>(block.packet, block.packet + kVripHeaderSize + 992);
    };
    const auto fromB = data(0xBB);
    const auto fromA = data(0xAA);
    b.sendTo(peer.port(), fromB.data(), fromB.size());
    a.sendTo(peer.port(), fromA.data(), fromA.size());
    // The second block, from a, completes the file; the FIN ends the child.
    ZeltBlock last{};
    last.sessionId = id;
    last.blockId = 1;
    last.channelSeq = 1;
    last.payloadLength = 992;
    initVripHeader(&last);
    std::memset(last.payload(), 0xAA, 992);
    a.sendTo(peer.port(), last.packet, kVripHeaderSize + 992);
    ASSERT_TRUE(
        nrx::test::PollUntil([&] { return IsFinishedAck(a.receive()); }, std::chrono::seconds(10)));
    uint8_t fin[kFinSize];
    EncodeFin(fin, sizeof fin, id);
    b.sendTo(peer.port(), fin, sizeof fin);
    // The listener takes b's datagrams in order: once b's next request is answered, its
    // FIN has been seen, and the child, not b's peer, is still open.
    std::vector<uint8_t> probe(kVripHeaderSize, 0);
    EncodeHandshakeHeader(probe.data(), id + 7, 0, 1);
    b.sendTo(peer.port(), probe.data(), probe.size());
    EXPECT_EQ(AnswerStatus(b.receive()), 6);
    TransferStat open{};
    ASSERT_EQ(zelt_getOpt(peer.child(0), ZELT_OPT_STAT, &open, sizeof open), 0);
    EXPECT_NE(open.state, ZELT_STATE_CLOSED) << "a FIN from another address is ignored";
    a.sendTo(peer.port(), fin, sizeof fin);
    const auto children = peer.waitForChildren(1);
    peer.close();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].waitResult, 1);
    EXPECT_EQ(files.get("guarded"), std::vector<uint8_t>(1984, 0xAA));
}

// A fake server answers an upload's handshake and then sends two acknowledgements in a
// row: the first carries another session's id, the second the upload's own. The upload
// reads them in that order; only its own decides how it ends.
TEST(V2Session, SenderTakesOnlyAcknowledgementsOfItsOwnSession) {
    struct Case {
        const char* what;
        bool foreignFinishes;  // else the foreign one resets and the own one finishes
        int32_t expected;
    };
    const Case cases[] = {
        {"another session's finish, then the own reset", true, ZELT_E_STOPPED},
        {"another session's reset, then the own finish", false, 0},
    };
    const int64_t size = 64 * 992;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolderFiles files;
        files.put("seg", RandomBytes(size, 11));
        RawSocket server;
        std::thread fake([&] {
            sockaddr_in client{};
            const std::vector<uint8_t> request = server.receive(&client);
            ASSERT_GE(request.size(), 48u);
            const uint32_t id = PacketSessionId(request.data());
            std::vector<uint8_t> answer = HandshakeRequest(id, 0, 1, "seg", size);
            std::memcpy(answer.data(), request.data(), kVripHeaderSize);
            server.sendTo(0, answer.data(), answer.size(), &client);

            auto ack = [](uint32_t session, uint16_t number, bool finish) {
                uint8_t packets[1][kAckPacketSize];
                int length = 0;
                const AckHeader header{session, 0, false, number};
                if (finish) {
                    BuildAckRound(header, nullptr, 0, true, 64, nullptr, 0, 0, packets, &length, 1);
                } else {
                    length = EncodeRstAck(packets[0], kAckPacketSize, header);
                }
                return std::vector<uint8_t>(packets[0], packets[0] + length);
            };
            const auto foreign = ack(id + 1, 1, c.foreignFinishes);
            const auto own = ack(id, 2, !c.foreignFinishes);
            server.sendTo(0, foreign.data(), foreign.size(), &client);
            server.sendTo(0, own.data(), own.size(), &client);
        });
        v2test::ClientOptions options;
        options.maxBitsPerSecond = 1000000;  // no ack ever comes back for the data
        EXPECT_EQ(v2test::RunClient(1, server.port, &files, "seg", options), c.expected);
        fake.join();
    }
}

// The client of a finished upload closed without its FIN reaching the server, so the
// server's child goes on acknowledging the finish to that client's port until its
// keep-alive runs out. The next upload bound to that port must still send its whole file:
// it ends only with its own child's finish, which then holds every byte.
TEST(V2Session, AStaleChildsFinishDoesNotEndTheNextUploadOnItsPort) {
    TempFolderFiles serverFiles;
    TempFolderFiles clientFiles;
    v2test::ServerPeer peer(&serverFiles, v2test::PeerOptions{});
    uint16_t reusedPort = 0;
    {
        RawSocket first;
        reusedPort = first.port;
        const uint32_t id = 0x5EED0100;
        const auto request = HandshakeRequest(id, 0, 1, "first.bin", 992);
        first.sendTo(peer.port(), request.data(), request.size());
        ASSERT_EQ(AnswerStatus(first.receive()), 0);
        ASSERT_TRUE(
            nrx::test::PollUntil([&] { return peer.accepted() == 1; }, std::chrono::seconds(5)));
        ZeltBlock block{};
        block.sessionId = id;
        block.payloadLength = 992;
        initVripHeader(&block);
        first.sendTo(peer.port(), block.packet, kVripHeaderSize + 992);
        ASSERT_TRUE(nrx::test::PollUntil([&] { return IsFinishedAck(first.receive()); },
                                         std::chrono::seconds(10)));
    }
    // Long enough at the cap for the stale child's acknowledgements to keep arriving.
    const auto bytes = RandomBytes(512 * 1024, 12);
    clientFiles.put("second.bin", bytes);
    v2test::ClientOptions options;
    options.localPort = reusedPort;
    options.maxBitsPerSecond = 4000000;
    EXPECT_EQ(v2test::RunClient(1, peer.port(), &clientFiles, "second.bin", options), 0);
    const auto children = peer.waitForChildren(2);
    peer.close();
    ASSERT_EQ(children.size(), 2u);
    for (const PeerResult& child : children) {
        SCOPED_TRACE(child.name);
        EXPECT_EQ(child.waitResult, 1) << child.lastError;
    }
    EXPECT_EQ(serverFiles.get("second.bin"), bytes);
}

// A sender paced by its caller sends at option 0 and takes neither the receiver's asked
// rate nor its slow-rtt cut; an unpaced one takes both, within option 0.
TEST(V2Session, APacedSenderSendsAtOption0WhateverTheReceiverAsks) {
    zelt_global_init();
    for (const bool paced : {false, true}) {
        SCOPED_TRACE(paced ? "paced" : "not paced");
        ZeltHandle* h = OpenClient(paced);
        ASSERT_NE(h, nullptr);
        ZeltSession* session = Session(h);
        const int32_t option0 = 800000000;  // 100 MB/s
        ASSERT_EQ(zelt_setOpt(h, ZELT_OPT_MAX_BITRATE, &option0, 4), 0);
        ActivateChannelStat(session, 0);
        ChannelStat& stat = session->stats[0];
        stat.sendRate.store(50000000);
        stat.baseRtt = 50;
        ChannelReport report{};
        report.channel = 0;
        report.askedRate = 20000000;
        report.rtt = 4000;  // far above 4 x the base: the unpaced sender cuts a tenth
        report.packets = 900;
        report.lost = 100;
        ApplyReport(session, report, nullptr);
        // The receiver's window as its caller reads it, whatever the sender counted itself.
        stat.reportPackets.fetch_add(64);
        TransferStat figures{};
        ASSERT_EQ(zelt_getOpt(h, ZELT_OPT_STAT, &figures, sizeof figures), 0);
        EXPECT_EQ(figures.windowLost, 100);
        EXPECT_EQ(figures.windowPackets, 900);
        EXPECT_EQ(stat.sendRate.load(), paced ? 50000000u : 18000000u);
        EXPECT_EQ(SendingRate(session, stat.sendRate.load()), paced ? 100000000u : 18000000u);
        EXPECT_EQ(SendingRate(session, 200000000), 100000000u) << "option 0 bounds both";
        zelt_close(h);
    }
}

// A paced receiver's caller changes the rate once a window: the round that asks the sender
// for it goes out at the next timer step, not a round later, and a repeated rate sends none.
TEST(V2Session, APacedReceiverAsksForANewRateAtItsNextTimerStep) {
    zelt_global_init();
    for (const bool paced : {false, true}) {
        SCOPED_TRACE(paced ? "paced" : "not paced");
        ZeltHandle* h = OpenClient(paced);
        ASSERT_NE(h, nullptr);
        ZeltSession* session = ReceivingTransfer(h);
        const int32_t rate = 800000000;
        const auto step = [&] {
            session->lastDataTime.store(SessionClock(session));
            session->nextAckTime = SessionClock(session) + 100000;  // no regular round due
            const uint16_t before = session->ackNumber;
            zelt_checkTimers(session);
            return session->ackNumber != before;
        };
        EXPECT_FALSE(step()) << "nothing changed";
        ASSERT_EQ(zelt_setOpt(h, ZELT_OPT_MAX_BITRATE, &rate, 4), 0);
        EXPECT_EQ(step(), paced) << "the new rate";
        EXPECT_FALSE(step()) << "announced once";
        ASSERT_EQ(zelt_setOpt(h, ZELT_OPT_MAX_BITRATE, &rate, 4), 0);
        EXPECT_FALSE(step()) << "the same rate again";
        zelt_close(h);
    }
}

// A paced receiver's caller may ask for acknowledgement rounds more often than every 200 ms
// (while its rate control starts up); an unpaced receiver keeps the protocol's period.
TEST(V2Session, APacedReceiverAcknowledgesAsOftenAsItsCallerAsks) {
    zelt_global_init();
    struct Case {
        bool paced;
        int32_t periodMs;  // option 15
        uint32_t nextInMs;
    } cases[] = {{false, 20, 200}, {true, 0, 200}, {true, 20, 20}, {true, 200, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.paced) + ", " + std::to_string(c.periodMs) + " ms");
        ZeltHandle* h = OpenClient(c.paced);
        ASSERT_NE(h, nullptr);
        ZeltSession* session = ReceivingTransfer(h);
        ASSERT_EQ(zelt_setOpt(h, ZELT_OPT_ACK_PERIOD, &c.periodMs, 4), 0);
        const uint32_t now = SessionClock(session);
        session->lastDataTime.store(now);
        session->nextAckTime = now;  // a round is due
        const uint16_t before = session->ackNumber;
        zelt_checkTimers(session);
        EXPECT_NE(session->ackNumber, before);
        EXPECT_NEAR(static_cast<double>(session->nextAckTime - now), c.nextInMs, 2);
        zelt_close(h);
    }
}

// A paced receiver samples what arrives once a round trip, between its acknowledgement rounds
// (which may be 200 ms apart while its caller's rate cruises or probes): its caller learns of a
// queue a round trip after it formed, and the cut reaches the sender with the next round. No
// more often than every 10 ms (unless its rounds are); once a round while no round trip is
// timed, and when not paced.
TEST(V2Session, APacedReceiverSamplesWhatArrivesOnceARoundTrip) {
    zelt_global_init();
    struct Case {
        bool paced;
        int32_t rttMs;     // the round trip its data's echoes timed; 0: none yet
        int32_t periodMs;  // option 15
        uint32_t nextInMs;
    } cases[] = {{true, 50, 0, 50},  {true, 3, 0, 10}, {true, 0, 0, 200},  {true, 500, 0, 200},
                 {true, 50, 20, 20}, {true, 50, 5, 5}, {false, 50, 0, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.paced) + ", rtt " + std::to_string(c.rttMs) + " ms, period " +
                     std::to_string(c.periodMs) + " ms");
        ZeltHandle* h = OpenClient(c.paced);
        ASSERT_NE(h, nullptr);
        ZeltSession* session = ReceivingTransfer(h);
        session->stats[0].rtt.store(c.rttMs);
        ASSERT_EQ(zelt_setOpt(h, ZELT_OPT_ACK_PERIOD, &c.periodMs, 4), 0);
        const uint32_t now = SessionClock(session);
        session->lastDataTime.store(now);
        session->nextAckTime = now + 100000;  // no round due
        session->nextSampleTime = now;
        // 100 ms of data, sent and arrived at 8 Mbit/s, up to now.
        const int64_t nowUsec =
            (int64_t{session->clockBase.tv_sec} * 1000000 + session->clockBase.tv_usec) +
            int64_t{now} * 1000;
        for (int64_t i = 0; i <= 100; ++i)
            NoteArrival(&session->arrivals, nowUsec - 100000 + i * 1000,
                        static_cast<uint32_t>(5000 + i), 1000);
        const uint16_t before = session->ackNumber;
        zelt_checkTimers(session);
        EXPECT_EQ(session->ackNumber, before) << "no acknowledgement round";
        ZeltDelivery delivery{};
        ASSERT_EQ(zelt_getOpt(h, ZELT_OPT_DELIVERY, &delivery, sizeof delivery), 0);
        EXPECT_EQ(delivery.samples, 1);
        EXPECT_NEAR(static_cast<double>(delivery.rate), 8e6, 8e4);
        EXPECT_NEAR(static_cast<double>(session->nextSampleTime - now), c.nextInMs, 2);
        zelt_close(h);
    }
}

// A receiving socket holds, unread, what a start-up sends past its reading thread within an
// acknowledgement period: a client's channel one session's share of a download's, a
// listener's socket every upload's. Datagrams of a full data packet's size, as they arrive.
// Sizing a socket past net.core.rmem_max takes CAP_NET_ADMIN, as the benchmarks have;
// skipped without it.
TEST(V2Session, ReceivingSocketsHoldAStartUpsBurstUnread) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a receive buffer past net.core.rmem_max takes CAP_NET_ADMIN";
    zelt_global_init();
    struct Case {
        const char* what;
        int32_t role;
        int64_t burst;  // bytes
    };
    const Case cases[] = {
        {"a client's channel", ZELT_ROLE_CLIENT, int64_t{48} << 20},
        {"a listener", ZELT_ROLE_SERVER, int64_t{96} << 20},
    };
    RawSocket sender;
    const std::vector<uint8_t> datagram(kMaxDatagram, 0x5a);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZeltHandle* h = zelt_open(c.role, ZELT_BACKEND_UDP);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(zelt_bind(h, "127.0.0.1", 0), 0);
        ZeltSession* session = Session(h);
        const int fd = c.role == ZELT_ROLE_CLIENT ? session->channels[0].socket : session->socket;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
        const int64_t count = c.burst / kMaxDatagram;
        for (int64_t i = 0; i < count; ++i)
            sender.sendTo(ntohs(local.sin_port), datagram.data(), datagram.size());
        int64_t held = 0;
        uint8_t into[kMaxDatagram];
        while (recv(fd, into, sizeof into, MSG_DONTWAIT) == kMaxDatagram) ++held;
        EXPECT_EQ(held, count) << "datagrams of " << kMaxDatagram << " bytes";
        zelt_close(h);
    }
}
