#include "v2_backend/v2_sender.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "bitmap.h"
#include "compat/evpossl.h"
#include "compat/ossocket.h"
#include "compat/ostime.h"
#include "compat/saturate.h"
#include "v2_backend/iobuffer.h"
#include "v2_backend/v2_packet.h"
#include "v2_backend/v2_seqno.h"
#include "v2_backend/v2_session.h"
#include "zelt_log.h"

namespace {

constexpr int32_t kReadAheadFactor = 96;  // read buffer: block size x 96 x io blocks
constexpr int32_t kEchoWindowMs = 15;
constexpr int32_t kWritableWaitMs = 100;
constexpr int32_t kTokenCap = 1 << 30;
constexpr int kAckDrainMax = 64;
constexpr uint32_t kSlowRttMs = 2000;

// Sends one datagram without blocking; when the socket is full, waits up to 100 ms for
// room once. 1 sent, 0 skipped (still full), -1 failed.
int SendDatagram(ZeltSession* session, int channel, const uint8_t* data, size_t length) {
    const bool child = session->child;
    const int socket = child ? session->parent->socket : session->channels[channel].socket;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ssize_t n =
            child ? sendto(socket, data, length, MSG_DONTWAIT,
                           reinterpret_cast<const sockaddr*>(&session->stats[channel].peer),
                           session->stats[channel].peerLength)
                  : send(socket, data, length, MSG_DONTWAIT);
        if (n >= 0) return 1;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR) {
            return -1;
        }
        if (attempt == 0 && sock_wait_writable(socket, kWritableWaitMs) < 0) return -1;
    }
    return 0;
}

void packData(ZeltSession* session, ZeltBlock* block, int channel) {
    block->channelHigh = block->channelLow = static_cast<uint8_t>(channel);
    block->channelSeq = session->channels[channel].packetSeq++;
    block->sessionSeq = session->sessionSeq++;
    block->encrypted = session->encryptionType != 0;
    block->sessionId = session->id;
}

constexpr int32_t kSkipped = 1;  // the socket stayed full: nothing sent, nothing counted

// Fills the header and sends the packet whose payload is in place. 0 (a failed send only
// marks the channel), kSkipped, or -499 for a channel below 0.
int32_t unreliableSendDataBalance(ZeltSession* session, int channel, ZeltBlock* block) {
    if (channel < 0) {
        ZLOG_ERR("Can not get a channel \n");
        return ZELT_E_SEND;
    }
    packData(session, block, channel);
    const uint32_t now = SessionClock(session);
    block->sendTime = now;
    block->sendRate = session->stats[channel].sendRate.load(std::memory_order_relaxed);
    block->echo =
        ClockSince(now, session->lastAckTime.load(std::memory_order_relaxed)) < kEchoWindowMs;
    block->ackNumber =
        static_cast<uint16_t>(session->lastAckNumber.load(std::memory_order_relaxed));
    initVripHeader(block);
    const int sent =
        SendDatagram(session, channel, block->packet, kVripHeaderSize + block->payloadLength);
    if (sent == 0) return kSkipped;
    if (sent < 0) {
        if (!session->child) session->channels[channel].state.store(ZELT_CHANNEL_FAILED);
        ZLOG_ERR("Send pack error: %s\n", std::strerror(errno));
    }
    return VRIP_SUCCESS;
}

// Counts a sent block on its channel; the channel's own bit rate is measured per second.
void CountSend(ZeltSession* session, int channel, int32_t length) {
    ChannelStat& stat = session->stats[channel];
    stat.reportPackets.fetch_add(1, std::memory_order_relaxed);
    const uint32_t now = SessionClock(session);
    if (ClockSince(now, stat.windowStart) >= kRateWindowMs) {
        stat.bitRate.store(saturate_u32(stat.windowBytes * 8), std::memory_order_relaxed);
        stat.windowBytes = 0;
        stat.windowStart = now;
    }
    stat.windowBytes += length;
    session->wireBytes.fetch_add(length, std::memory_order_relaxed);
}

int32_t EndSending(ZeltSession* session, int32_t result) {
    if (session->finished.load(std::memory_order_acquire)) {
        result = VRIP_SUCCESS;
    } else if (result == VRIP_SUCCESS) {
        result = ZELT_E_STOPPED;
    }
    session->error.store(result, std::memory_order_release);
    SessionEndWithEvent(session, result == VRIP_SUCCESS ? ZELT_END_FINISHED : ZELT_END_FAILED);
    return result;
}

int32_t ReadBufferSize(const ZeltSession* session) {
    return saturate_i32(static_cast<int64_t>(session->blockSize) * kReadAheadFactor *
                        session->ioBlocks);
}

void ApplyReport(ZeltSession* session, const ChannelReport& report, BitmapList* list) {
    ChannelStat& stat = session->stats[report.channel];
    if (report.askedRate != 0) {
        if (report.askedRate != stat.sendRate.load()) stat.tokens.store(0);
        stat.sendRate.store(report.askedRate);
    }
    if (report.rtt > 0) {
        stat.rtt.store(report.rtt);
        if (stat.baseRtt > 0 && report.rtt > kSlowRttMs && report.rtt > 4 * stat.baseRtt) {
            stat.sendRate.store(static_cast<uint32_t>(stat.sendRate.load() * 9ULL / 10));
        }
        if (list) BitmapUpdateRTMO(list, report.rtt);
    }
    stat.jitter.store(report.jitter);
    stat.reportPackets.store(saturate_i32(report.packets));
    stat.reportLost.store(saturate_i32(report.lost));
    stat.bitRate.store(report.bitRate);
    if (g_LogLevel.load(std::memory_order_relaxed) >= ZLOG_LEVEL_DEBUG) {
        const uint64_t counted = static_cast<uint64_t>(report.packets) + report.lost;
        const uint64_t loss = counted ? report.lost * 1000ULL / counted : 0;
        uint64_t estimate = report.bitRate / 8;
        if (loss < 1) {
            estimate *= 2;
        } else if (loss <= 5) {
            estimate = estimate * 3 / 2;
        }
        if (report.rtt > 500 || report.jitter > 1000) estimate /= 2;
        ZLOG_DEBUG("[%d] %d, %d,  br %u, est bw %llu, loss rate %llu%%\n", report.channel,
                   report.rtt, report.jitter, report.bitRate,
                   static_cast<unsigned long long>(estimate * 8),
                   static_cast<unsigned long long>(counted ? report.lost * 100ULL / counted : 0));
    }
}

}  // namespace

uint64_t TokenIntervalUsec(int32_t blockSize, uint32_t rate) {
    const double interval = blockSize * (1000000.0 / rate);
    return interval < 1 ? 1 : static_cast<uint64_t>(interval);
}

int32_t zelt_sendfile(ZeltSession* session) {
    try {
        session->ackThread = std::thread(zelt_ackRoutine, session);
    } catch (const std::system_error&) {
        return EndSending(session, ZELT_E_NO_MEMORY);
    }
    return SendFileRoutine(session);
}

int32_t SendFileRoutine(ZeltSession* session) {
    SessionSleep(session, kLoopWaitMs);
    for (int c = 0; c < kMaxChannels; ++c) {
        if (session->stats[c].active.load() == ZELT_STAT_ACTIVE) {
            session->stats[c].sendRate.store(static_cast<uint32_t>(session->currentRate));
        }
    }
    if (session->fileSize <= 0) return EndSending(session, ZELT_E_BAD_ARG);
    session->ioBuffer = CreateIOBuffer(session->name, IOBUF_READ, ReadBufferSize(session),
                                       &session->callbacks, session->fileSize);
    if (!session->ioBuffer) return EndSending(session, ZELT_E_FILE_ACCESS);
    try {
        session->tokenThread = std::thread(TokenBucketGenerator, session);
    } catch (const std::system_error&) {
        ZLOG_ERR("Create token bucket generator failed \n");
        return EndSending(session, ZELT_E_NO_MEMORY);
    }

    BitmapList* list = session->bitmap.load();
    ZeltBlock block;
    int32_t result = VRIP_SUCCESS;
    for (;;) {
        if (SessionClosed(session) || session->finished.load(std::memory_order_acquire)) break;
        const uint32_t now = SessionClock(session);
        if (ClockSince(now, session->lastAckTime.load()) >= kKeepAliveMs) {
            result = ZELT_E_TIMEOUT;
            SetSessionState(session, ZELT_STATE_CLOSED);
            ZLOG_WARN("Keep alive timeout, connection interrupt [%s]\n", session->name);
            break;
        }
        const int32_t channel = WaitForToken(session);
        if (channel < 0 || SessionClosed(session)) {
            result = ZELT_E_STOPPED;
            break;
        }
        const int64_t blockId = BitmapListNextBlock(list);
        const int64_t offset = blockId * session->blockSize;
        const int64_t left = session->fileSize - offset;
        if (blockId < 0 || left <= 0) continue;
        const int32_t length =
            left < session->blockSize ? static_cast<int32_t>(left) : session->blockSize;
        if (unreliableSendBlock(session, channel, blockId, length, &block) != VRIP_SUCCESS) {
            result = ZELT_E_SEND;
            ZLOG_ERR("Send block err : %s\n", std::strerror(errno));
            break;
        }
    }
    return EndSending(session, result);
}

void TokenBucketGenerator(ZeltSession* session) {
    bool started[kMaxChannels] = {};
    struct timeval now;
    while (!SessionClosed(session)) {
        TimeNow(&now);
        const int span = session->statSpan.load();
        for (int c = 0; c < span; ++c) {
            ChannelStat& stat = session->stats[c];
            uint32_t rate = stat.sendRate.load(std::memory_order_relaxed);
            if (stat.active.load(std::memory_order_acquire) != ZELT_STAT_ACTIVE || rate == 0) {
                continue;
            }
            if (!started[c]) {
                // A channel's first pass only starts its clock, so it never gets a burst.
                started[c] = true;
                stat.tokenTime = now;
                continue;
            }
            rate = CappedRate(session, rate);
            const uint64_t interval = TokenIntervalUsec(session->blockSize, rate);
            const int64_t elapsed = TimeSubUsec(&now, &stat.tokenTime) + stat.tokenCarry;
            if (elapsed < 0) continue;
            const uint64_t n = static_cast<uint64_t>(elapsed) / interval;
            if (n == 0) continue;
            const int32_t held = stat.tokens.load(std::memory_order_relaxed);
            const int32_t add = n > static_cast<uint64_t>(kTokenCap - (held > 0 ? held : 0))
                                    ? kTokenCap - (held > 0 ? held : 0)
                                    : static_cast<int32_t>(n);
            stat.tokens.fetch_add(add, std::memory_order_relaxed);
            stat.tokenTime = now;
            stat.tokenCarry = static_cast<int64_t>(static_cast<uint64_t>(elapsed) % interval);
            ZLOG_DEBUG("[%d] Generate %d tokens, send rate %u \n", c, add, rate);
        }
        TimeDelay(1000);
    }
}

int32_t WaitForToken(ZeltSession* session) {
    for (;;) {
        if (SessionClosed(session)) return -1;
        const int span = session->statSpan.load();
        for (int c = 0; c < span; ++c) {
            std::atomic<int32_t>& tokens = session->stats[c].tokens;
            int32_t held = tokens.load(std::memory_order_relaxed);
            while (held > 0) {
                if (tokens.compare_exchange_weak(held, held - 1, std::memory_order_relaxed)) {
                    return c;
                }
            }
        }
        TimeDelay(1000);
    }
}

int32_t unreliableSendBlock(ZeltSession* session, int channel, int64_t blockId, int32_t length,
                            ZeltBlock* block) {
    if (channel < 0) return ZELT_E_SEND;
    const int32_t n =
        IOBufferReadAt(session->ioBuffer, blockId * session->blockSize, block->payload(), length);
    if (n != length) return ZELT_E_FILE_ACCESS;
    // A failed cipher would put garbage on the wire: end the transfer instead.
    if (session->cipher &&
        EVPOSSL_Encrypt(session->cipher, block->payload(), length, block->payload()) != length) {
        return ZELT_E_FILE_ACCESS;
    }
    block->blockId = static_cast<uint32_t>(blockId);
    block->payloadLength = length;
    const int32_t rc = unreliableSendDataBalance(session, channel, block);
    if (rc == kSkipped) return VRIP_SUCCESS;
    if (rc != VRIP_SUCCESS) {
        ZLOG_ERR("Send data err: %d \n", rc);
        if (!session->child) session->channels[channel].state.store(ZELT_CHANNEL_FAILED);
    }
    CountSend(session, channel, length);
    return rc;
}

int32_t processZeltAck(ZeltSession* session, const uint8_t* packet, int length) {
    AckView view;
    if (DecodeAck(packet, length, &view) != VRIP_SUCCESS) return ZELT_E_BAD_ARG;
    const uint16_t last = static_cast<uint16_t>(session->lastAckNumber.load());
    if (seqnoCompare(view.ackNumber, last) < 0) return ZELT_E_STALE_ACK;
    const uint32_t now = SessionClock(session);
    session->lastAckTime.store(now);
    ZLOG_DEBUG("Ack recv time %u \n", now);
    if (view.reset()) {
        ZLOG_INFO(" [0x%p]===CONNECTION RST \n", static_cast<void*>(session));
        return ZELT_E_SEND;
    }
    BitmapList* list = session->bitmap.load();
    for (int i = 0; i < view.reportCount; ++i) ApplyReport(session, view.reports[i], list);
    if (view.hasBitmap && list) {
        BitmapListUpdateFirstIndex(list, view.bitmap.firstBitIndex);
        if (view.bitmap.length > 0) {
            BitmapListUpdateInfo(list, view.bitmap.bytes, view.bitmap.length,
                                 view.bitmap.chunkFirstBlock);
        }
        ZLOG_DEBUG("Proc ack : bitmap off: %u  length: %d\n", view.bitmap.chunkFirstBlock,
                   view.bitmap.length);
        if (view.bitmap.finished) {
            // Published before the state, so whoever sees the close sees the finish.
            session->finished.store(true, std::memory_order_release);
            SetSessionState(session, ZELT_STATE_CLOSED);
            ZLOG_INFO("%s finished \n", session->name);
        }
    }
    session->lastAckNumber.store(view.ackNumber);
    return VRIP_SUCCESS;
}

void zelt_ackRoutine(ZeltSession* session) {
    uint8_t datagram[kHandshakeRecvSize];
    while (!SessionClosed(session)) {
        int sockets[kMaxChannels];
        int channelOf[kMaxChannels];
        int count = 0;
        for (int i = 0; i < session->channelCount; ++i) {
            if (session->channels[i].state.load() == ZELT_CHANNEL_READY) {
                sockets[count] = session->channels[i].socket;
                channelOf[count++] = i;
            }
        }
        if (count == 0) {
            SessionSleep(session, kLoopWaitMs);
            continue;
        }
        bool readable[kMaxChannels];
        if (sock_wait_readable(sockets, count, kLoopWaitMs, readable) < 0) {
            ZLOG_ERR("Ack  select error: %s\n", std::strerror(errno));
            SessionSleep(session, 1);
            continue;
        }
        for (int k = 0; k < count; ++k) {
            if (!readable[k]) continue;
            ZeltChannel& channel = session->channels[channelOf[k]];
            for (int drained = 0; drained < kAckDrainMax; ++drained) {
                const ssize_t n = recv(sockets[k], datagram, sizeof datagram, MSG_DONTWAIT);
                if (n < 0) {
                    if (!LastErrAgainOrInterupt()) channel.state.store(ZELT_CHANNEL_FAILED);
                    break;
                }
                if (PacketIsVersion2(datagram, n) && PacketType(datagram) == ZELT_PKT_HANDSHAKE) {
                    continue;
                }
                const int32_t rc = processZeltAck(session, datagram, static_cast<int>(n));
                if (rc != ZELT_E_BAD_ARG) channel.lastRecvTime.store(SessionClock(session));
                if (rc == ZELT_E_SEND) SetSessionState(session, ZELT_STATE_CLOSED);
            }
        }
    }
}
