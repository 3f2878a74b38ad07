#include "v2_backend/v2_sender.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include "blocks/bitmap.h"
#include "front/zelt_log.h"
#include "v2_backend/iobuffer.h"
#include "v2_backend/mapped_memory.h"
#include "v2_backend/v2_delivery.h"
#include "v2_backend/v2_packet.h"
#include "v2_backend/v2_seqno.h"
#include "v2_backend/v2_session.h"
#include "zsys/evpossl.h"
#include "zsys/ossocket.h"
#include "zsys/ostime.h"
#include "zsys/saturate.h"

namespace {

constexpr int32_t kReadAheadFactor = 96;  // read buffer: block size x 96 x io blocks
constexpr int32_t kEchoWindowMs = 15;
constexpr int32_t kWritableWaitMs = 100;
constexpr int kAckDrainMax = 64;
constexpr int kSendBatch = 64;  // blocks read and sent together on one channel's tokens
constexpr uint32_t kSlowRttMs = 2000;
// A sender out of tokens sleeps at most this long and at least this long (microseconds);
// in between, as long as a batch of blocks takes on the fastest channel, so that each wake
// sends a whole batch. Every wake costs a context switch here and one at the receiver, which
// wakes for each burst: at rates where a batch takes less than 2 ms, a wake sends 2 ms of
// tokens. The token carry keeps the long-run rate exact at any step.
constexpr int64_t kShortestTokenStepUsec = 2000;
constexpr int64_t kLongestTokenStepUsec = 8000;
// What a channel holds when its clock starts, as a TCP initial window: a small file's first
// blocks go at once instead of after a token step, and a few packets flood no queue.
constexpr int32_t kInitialBurstBlocks = 10;

// What a channel may hold: what it earns over two of the longest sleeps (a sleep on a busy
// host overruns), a batch at least. Tokens a sender did not use while it fell behind (a slow
// read, a busy core, a full socket) are not owed: sent at once they would be a burst far
// above the channel's rate, into the queue of the path and of the receiver.
int32_t TokenCap(uint32_t rate, int32_t blockSize) {
    const uint64_t unit = static_cast<uint64_t>(blockSize > 0 ? blockSize : 1) * 1000000;
    const uint64_t tokens = static_cast<uint64_t>(2 * kLongestTokenStepUsec) * rate / unit;
    return static_cast<int32_t>(std::clamp<uint64_t>(tokens, kSendBatch, INT32_MAX));
}

// The sending rate of the fastest active channel, bytes per second; 0 when none earns.
uint64_t FastestRate(const ZeltSession* session) {
    uint64_t fastest = 0;
    const int span = session->statSpan.load();
    for (int c = 0; c < span; ++c) {
        const ChannelStat& stat = session->stats[c];
        if (stat.active.load(std::memory_order_acquire) != ZELT_STAT_ACTIVE) continue;
        fastest = std::max<uint64_t>(
            fastest, SendingRate(session, stat.sendRate.load(std::memory_order_relaxed)));
    }
    return fastest;
}

int64_t TokenStepUsec(const ZeltSession* session) {
    const uint64_t fastest = FastestRate(session);
    if (fastest == 0) return kShortestTokenStepUsec;
    const uint64_t batch = static_cast<uint64_t>(kSendBatch) * session->blockSize;
    const uint64_t usec = batch * 1000000 / fastest;
    return std::clamp<int64_t>(static_cast<int64_t>(std::min<uint64_t>(usec, INT64_MAX)),
                               kShortestTokenStepUsec, kLongestTokenStepUsec);
}

// How long the sender waits for an acknowledgement that confirms a new block: kProgressWaitMs
// and the time two blocks take at its fastest channel's rate (a session paced slowly sends a
// block in seconds).
int32_t ProgressWaitMs(const ZeltSession* session) {
    const uint64_t fastest = FastestRate(session);
    const uint64_t blocks = fastest > 0 ? 2000ull * session->blockSize / fastest : 0;
    return static_cast<int32_t>(std::min<uint64_t>(kProgressWaitMs + blocks, INT32_MAX));
}

bool SocketIsFull() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS;
}

// Puts the packets of a batch on the wire in as few calls as the kernel takes: runs of
// equal datagrams as segmentation-offload messages where the socket's path allows it, else
// many datagrams per call (sock_send_datagrams). Each datagram is its block's header and
// the payload at payloads[i] (in the block, or in place in the read buffer). When the
// socket is full it waits up to 100 ms for room, once. Answers how many packets are done
// with: sent, or failed for good (which marks the channel failed and counts like a sent
// packet); the ones behind them were skipped. -1 when the wait for room failed.
int SendPackets(ZeltSession* session, int channel, ZeltBlock* blocks,
                const uint8_t* const* payloads, int count) {
    const bool child = session->child;
    const ChannelStat& stat = session->stats[channel];
    const int socket = child ? session->parent->socket : session->channels[channel].socket;
    std::atomic<int32_t>* segmenting =
        child ? &session->parent->segmenting : &session->channels[channel].segmenting;
    const sockaddr* to = child ? reinterpret_cast<const sockaddr*>(&stat.peer) : nullptr;
    const socklen_t toLength = child ? stat.peerLength : 0;
    constexpr int kParts = 2;
    iovec parts[kParts * kSendBatch];
    size_t lengths[kSendBatch];
    for (int i = 0; i < count; ++i) {
        const auto payload = static_cast<size_t>(blocks[i].payloadLength);
        parts[kParts * i] = {blocks[i].packet, static_cast<size_t>(kVripHeaderSize)};
        parts[kParts * i + 1] = {const_cast<uint8_t*>(payloads[i]), payload};
        lengths[i] = kVripHeaderSize + payload;
    }
    int done = 0;
    bool waited = false;
    while (done < count) {
        const int32_t n =
            sock_send_datagrams(socket, segmenting, to, toLength, parts + kParts * done, kParts,
                                lengths + done, count - done);
        if (n > 0) {
            done += n;
        } else if (errno == EINTR) {
            continue;
        } else if (SocketIsFull()) {
            if (waited) break;
            waited = true;
            if (sock_wait_writable(socket, kWritableWaitMs) < 0) return -1;
        } else {
            if (!child) session->channels[channel].state.store(ZELT_CHANNEL_FAILED);
            ZLOG_ERR("Send pack error: %s\n", std::strerror(errno));
            ++done;
        }
    }
    return done;
}

void packData(ZeltSession* session, ZeltBlock* block, int channel) {
    block->channelHigh = block->channelLow = static_cast<uint8_t>(channel);
    block->channelSeq = session->channels[channel].packetSeq++;
    block->sessionSeq = session->sessionSeq++;
    block->encrypted = session->encryptionType != 0;
    block->sessionId = session->id;
}

// Counts sent packets on their channel; the channel's own bit rate is measured per second.
void CountSend(ZeltSession* session, int channel, int packets, int64_t bytes) {
    ChannelStat& stat = session->stats[channel];
    stat.reportPackets.fetch_add(packets, std::memory_order_relaxed);
    const uint32_t now = SessionClock(session);
    if (ClockSince(now, stat.windowStart) >= kRateWindowMs) {
        stat.bitRate.store(saturate_u32(stat.windowBytes * 8), std::memory_order_relaxed);
        stat.windowBytes = 0;
        stat.windowStart = now;
    }
    stat.windowBytes += bytes;
    session->wireBytes.fetch_add(bytes, std::memory_order_relaxed);
}

// Fills the headers of blocks whose payloads are in place and sends them on `channel`. 0 (a failed
// send only marks the channel; packets that found the socket full for 100 ms are skipped and come
// back as resends), or ZELT_E_SEND for a channel below 0 or a failed wait for room. *sent: the
// packets that left.
int32_t unreliableSendDataBalance(ZeltSession* session, int channel, ZeltBlock* blocks,
                                  const uint8_t* const* payloads, int count, int* sent) {
    *sent = 0;
    if (channel < 0) {
        ZLOG_ERR("Can not get a channel \n");
        return ZELT_E_SEND;
    }
    const uint32_t now = SessionClock(session);
    const uint32_t rate = session->stats[channel].sendRate.load(std::memory_order_relaxed);
    const bool echo =
        ClockSince(now, session->lastAckTime.load(std::memory_order_relaxed)) < kEchoWindowMs;
    const auto ackNumber =
        static_cast<uint16_t>(session->lastAckNumber.load(std::memory_order_relaxed));
    for (int i = 0; i < count; ++i) {
        ZeltBlock* block = &blocks[i];
        packData(session, block, channel);
        block->sendTime = now;
        block->sendRate = rate;
        block->echo = echo;
        block->ackNumber = ackNumber;
        initVripHeader(block);
    }
    const int done = SendPackets(session, channel, blocks, payloads, count);
    if (done < 0) return ZELT_E_SEND;
    // Skipped packets never left: their numbers go to the next ones, so that neither end takes
    // them for packets the path lost.
    const auto skipped = static_cast<uint16_t>(count - done);
    session->channels[channel].packetSeq -= skipped;
    session->sessionSeq -= skipped;
    int64_t bytes = 0;
    for (int i = 0; i < done; ++i) bytes += blocks[i].payloadLength;
    CountSend(session, channel, done, bytes);
    *sent = done;
    return VRIP_SUCCESS;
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

// A handshake answer or echo is late and needs nothing. An acknowledgement of another
// session is a stale server child still answering the client that held this port before:
// its finished flag or reset must not end this transfer.
bool IgnoredByAckReader(const ZeltSession* session, const uint8_t* datagram, ssize_t length) {
    return PacketIsVersion2(datagram, length) &&
           (PacketType(datagram) == ZELT_PKT_HANDSHAKE || PacketSessionId(datagram) != session->id);
}

}  // namespace

void ApplyReport(ZeltSession* session, const ChannelReport& report, BitmapList* list) {
    ChannelStat& stat = session->stats[report.channel];
    // A paced session's rate is its caller's, who reads the losses this report carries.
    if (report.askedRate != 0 && !session->paced) {
        if (report.askedRate != stat.sendRate.load()) stat.tokens.store(0);
        stat.sendRate.store(report.askedRate);
    }
    if (report.rtt > 0) {
        stat.rtt.store(report.rtt);
        if (!session->paced && stat.baseRtt > 0 && report.rtt > kSlowRttMs &&
            report.rtt > 4 * stat.baseRtt) {
            stat.sendRate.store(static_cast<uint32_t>(stat.sendRate.load() * 9ULL / 10));
        }
        if (list) BitmapUpdateRTMO(list, report.rtt);
    }
    stat.jitter.store(report.jitter);
    stat.reportPackets.store(saturate_i32(report.packets));
    stat.arrivedPackets.store(saturate_i32(report.packets));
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

uint64_t TokensEarned(int64_t elapsedUsec, uint32_t rate, int32_t blockSize, uint64_t* carry) {
    // In bytes x microseconds, so no rounding of a block's interval to whole microseconds
    // makes the channel faster than its rate.
    const uint64_t unit = static_cast<uint64_t>(blockSize > 0 ? blockSize : 1) * 1000000;
    const uint64_t credit = static_cast<uint64_t>(elapsedUsec) * rate + *carry;
    *carry = credit % unit;
    return credit / unit;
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
    if (!session->prompt) SessionSleep(session, kLoopWaitMs);
    for (int c = 0; c < kMaxChannels; ++c) {
        if (session->stats[c].active.load() == ZELT_STAT_ACTIVE) {
            session->stats[c].sendRate.store(static_cast<uint32_t>(session->currentRate.load()));
        }
    }
    if (session->fileSize <= 0) return EndSending(session, ZELT_E_BAD_ARG);
    session->ioBuffer = CreateIOBuffer(session->name, IOBUF_READ, ReadBufferSize(session),
                                       &session->callbacks, session->fileSize);
    if (!session->ioBuffer) return EndSending(session, ZELT_E_FILE_ACCESS);

    // 87 KiB: mapped with the session, apart from the heaps (mapped_memory.h).
    auto* blocks = NewMapped<std::array<ZeltBlock, kSendBatch>>();
    if (!blocks) return EndSending(session, ZELT_E_NO_MEMORY);
    ZeltBlock* batch = blocks->data();
    const uint8_t* payloads[kSendBatch];
    BitmapList* list = session->bitmap.load();
    int32_t result = VRIP_SUCCESS;
    int64_t fresh = 0;  // blocks below it have been drawn before: repeats
    bool started = false;
    session->lastConfirmTime.store(SessionClock(session));
    for (;;) {
        if (SessionClosed(session) || session->finished.load(std::memory_order_acquire)) break;
        const uint32_t now = SessionClock(session);
        const char* overdue =
            ClockSince(now, session->lastAckTime.load()) >= kKeepAliveMs ? "Keep alive timeout"
            : ClockSince(now, session->lastConfirmTime.load()) >= ProgressWaitMs(session)
                ? "Nothing confirmed in time"
                : nullptr;
        if (overdue) {
            result = ZELT_E_TIMEOUT;
            SetSessionState(session, ZELT_STATE_CLOSED);
            ZLOG_WARN("%s, connection interrupt [%s]\n", overdue, session->name);
            break;
        }
        int32_t channel = -1;
        // The first wait takes a channel's initial burst whole, without waiting for a batch.
        const int32_t tokens =
            WaitForTokens(session, started ? kSendBatch : kInitialBurstBlocks, &channel);
        started = true;
        if (tokens < 0 || SessionClosed(session)) {
            result = ZELT_E_STOPPED;
            break;
        }
        // One clock reading serves the batch: its blocks go out together, within a tick of the
        // list's millisecond clock.
        const uint32_t drawnAt = TimeNowJiffies(&list->clockBase);
        const int64_t sentBefore = session->wireBytes.load(std::memory_order_relaxed);
        // One block per token; a token that draws an id at or past the end is spent, and so
        // are the batch's other tokens when nothing is due now (what is not confirmed yet
        // went out less than a round trip ago).
        int64_t ids[kSendBatch];
        const int32_t drawn = tokens > 0 ? BitmapListNextBlocksAt(list, drawnAt, ids, tokens) : 0;
        int32_t count = 0;
        if (LoadBlocks(session, ids, drawn, batch, payloads, &count) != VRIP_SUCCESS)
            result = ZELT_E_SEND;
        // The sender's payload bytes are those sent for the first time: once they reach the
        // file's size, only the tail's repeats are left.
        int64_t firstTime = 0;
        for (int32_t i = 0; i < count; ++i) {
            const int64_t blockId = batch[i].blockId;
            if (blockId < fresh) continue;
            firstTime += batch[i].payloadLength;
            fresh = blockId + 1;
        }
        if (firstTime > 0) session->payloadBytes.fetch_add(firstTime, std::memory_order_relaxed);
        int sent = 0;
        if (count > 0 &&
            unreliableSendBlocks(session, channel, batch, payloads, count, &sent) != VRIP_SUCCESS) {
            result = ZELT_E_SEND;
        }
        IOBufferUnpin(session->ioBuffer);
        if (sent > 0)
            NoteSentBatch(session, channel, sent, sentBefore,
                          session->wireBytes.load(std::memory_order_relaxed));
        if (result != VRIP_SUCCESS) {
            ZLOG_ERR("Send block err : %s\n", std::strerror(errno));
            break;
        }
    }
    DeleteMapped(blocks);
    return EndSending(session, result);
}

void EarnTokens(ZeltSession* session) {
    struct timeval now;
    TimeNow(&now);
    const int span = session->statSpan.load();
    for (int c = 0; c < span; ++c) {
        ChannelStat& stat = session->stats[c];
        uint32_t rate = stat.sendRate.load(std::memory_order_relaxed);
        if (stat.active.load(std::memory_order_acquire) != ZELT_STAT_ACTIVE || rate == 0) continue;
        if (!stat.tokenClockStarted) {
            stat.tokenClockStarted = true;
            stat.tokenTime = now;
            stat.tokens.fetch_add(kInitialBurstBlocks, std::memory_order_relaxed);
            continue;
        }
        rate = SendingRate(session, rate);
        const int64_t elapsed = TimeSubUsec(&now, &stat.tokenTime);
        if (elapsed < 0) continue;
        uint64_t carry = stat.tokenCarry;
        const uint64_t n = TokensEarned(elapsed, rate, session->blockSize, &carry);
        if (n == 0) continue;
        const int32_t held = stat.tokens.load(std::memory_order_relaxed);
        const int32_t room = std::max(TokenCap(rate, session->blockSize) - std::max(held, 0), 0);
        const int32_t add = n < static_cast<uint64_t>(room) ? static_cast<int32_t>(n) : room;
        stat.tokens.fetch_add(add, std::memory_order_relaxed);
        stat.tokenTime = now;
        stat.tokenCarry = carry;
    }
}

int32_t WaitForTokens(ZeltSession* session, int32_t most, int32_t* channel) {
    // Part of a batch waits for the rest, unless the sender slept for it already: taken as soon
    // as a token is due, a fast sender never sleeps and makes a send call for every few blocks.
    // A wait longer than the loop's comes back empty-handed: the sender looks at its
    // acknowledgements' time-outs between waits, however slowly its channels earn.
    int64_t slept = 0;
    for (;;) {
        if (SessionClosed(session)) return -1;
        EarnTokens(session);
        const int32_t least = slept > 0 ? 1 : most;
        const int span = session->statSpan.load();
        for (int c = 0; c < span; ++c) {
            std::atomic<int32_t>& tokens = session->stats[c].tokens;
            int32_t held = tokens.load(std::memory_order_relaxed);
            while (held >= least && held > 0) {
                const int32_t take = held < most ? held : most;
                if (tokens.compare_exchange_weak(held, held - take, std::memory_order_relaxed)) {
                    *channel = c;
                    return take;
                }
            }
        }
        if (slept >= int64_t{kLoopWaitMs} * 1000) return 0;
        // A close (the acknowledgement that confirms the end, a stop) ends the sleep at once.
        const int64_t step = TokenStepUsec(session);
        SessionSleepUsec(session, step);
        slept += step;
    }
}

int32_t LoadBlocks(ZeltSession* session, const int64_t* ids, int32_t count, ZeltBlock* blocks,
                   const uint8_t** payloads, int32_t* loaded) {
    int64_t offsets[kSendBatch] = {};
    int32_t lengths[kSendBatch] = {};
    int32_t n = 0;
    for (int32_t i = 0; i < count && n < kSendBatch; ++i) {
        const int64_t left = session->fileSize - ids[i] * session->blockSize;
        if (left <= 0) continue;
        blocks[n].blockId = static_cast<uint32_t>(ids[i]);
        offsets[n] = ids[i] * session->blockSize;
        lengths[n] = left < session->blockSize ? static_cast<int32_t>(left) : session->blockSize;
        ++n;
    }
    // Bytes that travel clear go out from where read-ahead holds them: no copy.
    if (session->cipher) {
        std::fill(payloads, payloads + n, nullptr);
    } else {
        IOBufferPeekMany(session->ioBuffer, offsets, lengths, n, payloads);
    }
    for (int32_t i = 0; i < n; ++i) {
        ZeltBlock& block = blocks[i];
        block.payloadLength = lengths[i];
        if (payloads[i]) continue;
        // A failed cipher would put garbage on the wire: end the transfer instead.
        if (IOBufferReadAt(session->ioBuffer, offsets[i], block.payload(), lengths[i]) !=
                lengths[i] ||
            (session->cipher && EVPOSSL_Encrypt(session->cipher, block.payload(), lengths[i],
                                                block.payload()) != lengths[i])) {
            *loaded = i;
            return ZELT_E_FILE_ACCESS;
        }
        payloads[i] = block.payload();
    }
    *loaded = n;
    return VRIP_SUCCESS;
}

int32_t unreliableSendBlocks(ZeltSession* session, int channel, ZeltBlock* blocks,
                             const uint8_t* const* payloads, int count, int* sent) {
    const int32_t rc = unreliableSendDataBalance(session, channel, blocks, payloads, count, sent);
    if (rc != VRIP_SUCCESS) ZLOG_ERR("Send data err: %d \n", rc);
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
        BitmapNews news;
        BitmapListUpdateFirstIndex(list, view.bitmap.firstBitIndex, &news);
        if (view.bitmap.length > 0) {
            BitmapListUpdateInfo(list, view.bitmap.bytes, view.bitmap.length,
                                 view.bitmap.chunkFirstBlock, &news);
        }
        BitmapListNoteReport(list);
        NoteConfirmed(session, view, news);
        if (news.done > 0) session->lastConfirmTime.store(now);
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
                if (IgnoredByAckReader(session, datagram, n)) continue;
                const int32_t rc = processZeltAck(session, datagram, static_cast<int>(n));
                if (rc != ZELT_E_BAD_ARG) channel.lastRecvTime.store(SessionClock(session));
                if (rc == ZELT_E_SEND) SetSessionState(session, ZELT_STATE_CLOSED);
            }
        }
    }
}
