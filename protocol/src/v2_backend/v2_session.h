// The UDP session: the backend object behind every backend-0 handle. A client session
// carries one transfer over up to 16 channels (sockets); a server session listens on one
// socket and makes one child session per incoming transfer.
//
// Threads and ownership. The caller's thread runs a client's transfer; the acknowledgement
// thread (sender), the listen and handshake threads (listener) and a child's routine thread
// work beside it. Fields shared between threads are atomics, or are guarded by the lock
// named beside them. A session is reference-counted: the handle holds one reference, a
// listener's child list another; the last release frees it.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "v2_backend/delivery_rate.h"
#include "v2_backend/mapped_memory.h"
#include "v2_backend/v2_ack_ring.h"
#include "v2_backend/v2_packet.h"
#include "zelt/zelt.h"
#include "zsys/ossocket.h"
#include "zsys/payload_cipher.h"

struct BitmapList;
struct IOBuffer;
struct Bwe;
struct EVPOSSL;

enum ZeltSessionState : int32_t {
    ZELT_STATE_NEW = 0,
    ZELT_STATE_LISTENING = 1,
    ZELT_STATE_HANDSHAKING = 2,
    ZELT_STATE_TRANSFERRING = 3,
    ZELT_STATE_CLOSED = 4,
};

enum ZeltChannelState : int32_t {
    ZELT_CHANNEL_BOUND = 1,
    ZELT_CHANNEL_CONNECTED = 3,
    ZELT_CHANNEL_READY = 4,
    ZELT_CHANNEL_FAILED = 5,
};

enum ZeltEndEvent : int32_t { ZELT_END_OPEN = 0, ZELT_END_FINISHED = 1, ZELT_END_FAILED = 2 };

enum ZeltStatActive : int32_t { ZELT_STAT_IDLE = 0, ZELT_STAT_ACTIVE = 1, ZELT_STAT_BROKEN = 5 };

constexpr int32_t kDefaultBlockSize = 992;
constexpr int32_t kDefaultRate = 5242880;  // bytes per second
constexpr int32_t kDefaultIoBlocks = 128;
// Receive buffers hold a sender's bursts while the receiving thread waits for a core: on a
// busy host that is tens of milliseconds at gigabits. The kernel takes the memory only
// while datagrams wait. A listener's socket takes the datagrams of every transfer it
// receives, whose senders learn of its queue only from its acknowledgements, one a period
// (200 ms): it holds what a start-up's doubling past the listener sends over a period,
// 125 MB from 5 to 10 Gbit/s (about the most one host sends over loopback). A client's
// channel takes one session's share of a download's start-up, which outruns the client's
// receiving threads most in a process's first download, where every new gathered block
// costs them a page fault every 4 KiB: up to 60 MB a socket on loopback (the kernel's
// count, against twice the size asked).
constexpr int32_t kDefaultRecvBuffer = 64 << 20;
constexpr int32_t kListenRecvBuffer = 128 << 20;
constexpr int32_t kRateWindowMs = 1000;
constexpr int32_t kKeepAliveMs = 5000;
// A sender whose acknowledgements confirm no new block for this long and the time its pace
// takes for two blocks ends as timed out: its receiver takes none of what it sends, or its
// rate lets nothing out. Far above what a resend takes to be confirmed on any path.
constexpr int32_t kProgressWaitMs = 30000;
constexpr uint32_t kAckIntervalMs = 200;
constexpr int32_t kLoopWaitMs = 100;

// One client socket.
struct ZeltChannel {
    int32_t socket = -1;
    std::atomic<int32_t> state{0};
    AckBuf handshakeRing;  // handshake thread only
    std::atomic<uint32_t> lastRecvTime{0};
    uint16_t packetSeq = 0;                                    // sending thread only
    std::atomic<int32_t> segmenting{SOCK_SEGMENTING_UNKNOWN};  // its socket's; sending thread
};

// Statistics and rate state of one channel index.
struct ChannelStat {
    // Receiver: written per packet and by the timer step, both under the statistics lock.
    uint16_t maxSeq = 0;
    int32_t windowLength = 0;
    int64_t windowDv = 0;
    // Counts grow per packet and by sequence gaps a peer chooses: 64 bits, saturated where
    // they are reported in 32.
    int64_t windowPackets = 0;
    int64_t windowLost = 0;
    int64_t windowBytes = 0;   // sender: bytes of its own send window (sending thread)
    uint32_t windowStart = 0;  // sender: start of its own send window (sending thread)
    uint32_t lastArrival = 0;
    uint32_t lastSendTime = 0;
    int64_t reportDv = 0;
    int64_t reportBytes = 0;
    int64_t totalPackets = 0;
    int64_t totalLost = 0;
    int64_t reordered = 0;
    int64_t totalBytes = 0;
    int32_t maxDv = 0;
    uint32_t peerRate = 0;
    // Server child: the client channel's address, fixed before `active` becomes 1.
    sockaddr_in peer{};
    socklen_t peerLength = 0;
    int32_t baseRtt = 0;  // set during the handshake, before any other thread reads it
    // Read across threads (statistics, the sending thread, the acknowledgement handler).
    std::atomic<int32_t> rtt{0};
    std::atomic<int32_t> jitter{0};
    std::atomic<uint32_t> bitRate{0};
    std::atomic<int32_t> reportPackets{0};
    std::atomic<int32_t> reportLost{0};
    // Packets that arrived at the receiver in its last measurement window: a receiver's
    // own count, a sender's from the receiver's last report (a sender counts its own
    // sends in reportPackets).
    std::atomic<int32_t> arrivedPackets{0};
    std::atomic<int32_t> active{ZELT_STAT_IDLE};
    std::atomic<uint32_t> sendRate{0};
    std::atomic<int32_t> tokens{0};
    // The sending thread only.
    bool tokenClockStarted = false;
    struct timeval tokenTime {};
    uint64_t tokenCarry = 0;  // bytes x microseconds: the part of a block earned so far
    Bwe* estimator = nullptr;
};

// Mapped (18 KiB): made by the thread that opens a segment, it would stay in that thread's arena.
struct ZeltSession : MappedObject<ZeltSession> {
    uint32_t id = 0;
    int32_t role = ZELT_ROLE_CLIENT;
    std::atomic<int32_t> state{ZELT_STATE_NEW};
    int32_t socket = -1;  // the listener's socket (its children share it)
    // The listener's socket's SockSegmenting, learnt by whichever child sends first.
    std::atomic<int32_t> segmenting{SOCK_SEGMENTING_UNKNOWN};
    int32_t packetSize = kMaxBlockSize;
    std::atomic<int32_t> error{0};
    std::mutex failLock;  // makes the first failure the one recorded
    int32_t recvBufferSize = kDefaultRecvBuffer;

    std::thread listenThread;
    std::thread routineThread;
    std::thread ackThread;

    int32_t encryptionType = 0;
    uint8_t key[kSessionKeyBytes];
    uint8_t iv[kSessionKeyBytes];
    EVPOSSL* cipher = nullptr;  // null: data travels clear

    ChannelStat stats[kMaxChannels];
    std::atomic<int32_t> activeChannels{0};
    std::atomic<int32_t> statSpan{0};  // channel indexes in use are below this

    // Receiver, under statsLock.
    std::mutex statsLock;
    int64_t lostTotal = 0;    // sequence numbers skipped
    int64_t arrivedLate = 0;  // packets that came after a later one: not lost, reordered
    uint16_t ackNumber = 0;
    AckBuf ackRing;
    uint32_t nextAckTime = 0;     // timer thread only
    uint32_t nextSampleTime = 0;  // timer thread only
    // A paced receiver's rate to ask for changed: its next timer step sends the round at
    // once rather than at nextAckTime.
    std::atomic<bool> rateToAnnounce{false};
    // A paced client receiver's caller may ask for acknowledgements more often (ms; 0: every
    // kAckIntervalMs); the caller's thread sets it while the timer thread reads it.
    std::atomic<int32_t> ackPeriod{0};
    uint8_t (*ackPackets)[kAckPacketSize] = nullptr;  // timer thread only
    // One more than the session clock when a data packet was last answered after the
    // finish (0: never); the receiving thread's, or the listener's for a child.
    std::atomic<uint32_t> finishedAnswerTime{0};

    int32_t channelCount = 0;
    ZeltChannel channels[kMaxChannels];

    // Sender.
    std::atomic<uint32_t> lastAckNumber{0};
    std::atomic<uint32_t> lastAckTime{0};
    // When an acknowledgement last confirmed a block not confirmed before (the sending
    // routine's start until one has).
    std::atomic<uint32_t> lastConfirmTime{0};
    uint16_t sessionSeq = 0;  // sending thread only

    std::atomic<int64_t> wireBytes{0};
    std::atomic<int64_t> payloadBytes{0};
    std::atomic<uint32_t> lastDataTime{0};
    std::atomic<bool> finished{false};
    // Receiver: it has written out what it took and saved or deleted its resume file; it
    // writes nothing more. Set once its routine ends, whatever ended the transfer.
    std::atomic<bool> receiverDone{false};

    // Transfer settings, fixed before the transfer's threads start.
    int32_t blockSize = kDefaultBlockSize;
    int32_t ioBlocks = kDefaultIoBlocks;
    int64_t fileSize = 0;
    char name[kMaxNameLength + 1] = {};
    int32_t direction = 0;
    bool configured = false;  // server child: its first handshake fixed the transfer
    // Option 0 may change both while the transfer runs (the caller's thread sets, the
    // sending, token and acknowledgement threads read).
    std::atomic<int32_t> maxRate{0};
    std::atomic<int32_t> currentRate{kDefaultRate};
    bool prompt = false;  // client: no start wait, completion acknowledged at once
    bool paced = false;   // client: option 0 is the rate it sends at or asks for
    uint8_t authData[kAuthDataMax] = {};
    int32_t authLength = 0;
    ZeltAuthCallback authCallback = nullptr;
    ZeltIOCallbacks callbacks{};
    ZeltNotifier notifier = nullptr;
    void* notifierUser = nullptr;

    std::atomic<BitmapList*> bitmap{nullptr};
    IOBuffer* ioBuffer = nullptr;

    // Delivery samples (v2_delivery), under deliveryLock: a sender's record of its batches and
    // confirmations (made with its first batch); what the last sample showed. A receiver's
    // arrivals and the acknowledgements its data echoes are under statsLock.
    std::mutex deliveryLock;
    SenderDeliveries* sentDeliveries = nullptr;
    ZeltDelivery published{};
    ArrivalState arrivals;
    int64_t arrivedPackets = 0;
    uint16_t echoFirst = 0;   // the acknowledgements the first and the newest data since the
    uint16_t echoNewest = 0;  // last sample echo
    int32_t echoRtt = -1;     // the round trip last timed since the last sample, ms; -1: none

    // Listener: children by id, under listLock. The backlog keeps arrival order.
    std::mutex listLock;
    std::deque<ZeltSession*> backlog;
    std::condition_variable backlogCondition;  // a child joined the backlog
    std::unordered_map<uint32_t, ZeltSession*> accepted;
    std::mutex sendLock;  // serialises acknowledgement rounds on the shared socket
    int32_t maxSessions = 0;
    bool child = false;             // made by a listener for one incoming transfer
    ZeltSession* parent = nullptr;  // a child's listener; cleared when it is detached

    std::atomic<int32_t> endEvent{ZELT_END_OPEN};
    std::mutex endLock;
    std::condition_variable endCondition;

    std::mutex closedLock;
    std::condition_variable closedCondition;  // the state became closed: sleepers wake

    std::atomic<int32_t> references{1};
    std::mutex closeLock;  // serialises shutdowns of this session
    bool shutDown = false;

    struct timeval clockBase {};
};

// A new session with the defaults, or null when memory or an estimator cannot be had.
ZeltSession* CreateSession(int32_t role);
void SessionRetain(ZeltSession* session);
// Drops one reference; the last one frees the session and everything it owns.
void SessionRelease(ZeltSession* session);

// Milliseconds since the session was created.
uint32_t SessionClock(const ZeltSession* session);
// Milliseconds from `then` to `now` on the session clock. Negative when another thread
// stamped `then` after `now` was read, which must count as fresh, not as 49 days old.
inline int32_t ClockSince(uint32_t now, uint32_t then) {
    return static_cast<int32_t>(now - then);
}

int32_t SessionState(const ZeltSession* session);
void SetSessionState(ZeltSession* session, int32_t state);
// Moves the state from `from` to `to` unless something else changed it first.
bool AdvanceSessionState(ZeltSession* session, int32_t from, int32_t to);
bool SessionClosed(const ZeltSession* session);
// Records a failure and closes the session state, unless it is closed already: the
// first failure is the one kept.
void FailSession(ZeltSession* session, int32_t error);
// Reports the end of the transfer once: 0, or ZELT_E_BUSY when it was reported before.
int32_t SessionEndWithEvent(ZeltSession* session, int32_t event);
// Sleeps up to `ms`, returning as soon as the session is closed.
void SessionSleep(ZeltSession* session, int32_t ms);
void SessionSleepUsec(ZeltSession* session, int64_t usec);

// Bytes of the receiver's write buffer: block size x io blocks, held to 32 bits.
int32_t WriteBufferSize(const ZeltSession* session);
// The send rate capped by the session's maximum rate.
uint32_t CappedRate(const ZeltSession* session, uint32_t rate);
// The rate of a channel whose sender was asked `asked` (a receiver: what its estimator
// asks): option 0 when the session is paced by its caller, else the ask within option 0.
uint32_t SendingRate(const ZeltSession* session, uint32_t asked);
// Activates channel index `c` for receiving with a 1000 ms rate window.
void ActivateChannelStat(ZeltSession* session, int c);
// True when `address` is the peer of the active channel `c` (server children).
bool IsChannelPeer(const ZeltSession* session, int c, const sockaddr_in& address);
// True when `address` is the peer of any active channel (server children).
bool IsAnyChannelPeer(const ZeltSession* session, const sockaddr_in& address);
// Makes the payload cipher for the session's encryption type and direction.
int32_t SessionCreateCipher(ZeltSession* session, bool sending);
// Sends a datagram to the peer of channel `c` on the listener's socket (server child).
ssize_t SendToChannelPeer(ZeltSession* session, int c, const void* data, size_t length);
