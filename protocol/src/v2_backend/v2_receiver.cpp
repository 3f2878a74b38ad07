/*
 * Runs the receiving side of a transfer. On a client, zelt_recvfile drains the channel sockets and
 * passes each datagram through TakeDatagram to zelt_processPacket, which updates the channel
 * statistics under statsLock and then has zelt_writePackToFile claim the block in the bitmap and
 * store it. Between drains zelt_checkTimers closes rate windows, detects silence and starts
 * acknowledgement rounds. AckRound is where a full bitmap turns into a finished transfer, after
 * the write buffer is flushed. FinishReceiving ends the session and either deletes or saves the
 * resume file.
 */
#include "v2_backend/v2_receiver.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "blocks/bitmap.h"
#include "blocks/rbm_file.h"
#include "front/zelt_log.h"
#include "v2_backend/bwe.h"
#include "v2_backend/iobuffer.h"
#include "v2_backend/mapped_memory.h"
#include "v2_backend/v2_ack_round.h"
#include "v2_backend/v2_control.h"
#include "v2_backend/v2_datagrams.h"
#include "v2_backend/v2_delivery.h"
#include "v2_backend/v2_seqno.h"
#include "v2_backend/v2_session.h"
#include "zsys/evpossl.h"
#include "zsys/ossocket.h"
#include "zsys/saturate.h"

namespace {

// Queue length, in blocks, from which the disk counts as the bottleneck. At 1324 bytes a block,
// 4000 blocks are about 5.3 MB.
constexpr uint32_t kWriteBacklogBlocks = 4000;
constexpr int kRecvDrainMax = 256;

// A server child's packets are handled by the listener's thread while it holds the
// listener's list lock; taking that lock once makes sure no write of this child is
// still under way, and no new one starts once every block is in or the state is closed.
void QuiesceWriters(ZeltSession* session) {
    // The mutex is not recursive, so a caller must not already hold the parent's listLock. A
    // client has no such second thread to wait for and passes straight through.
    if (session->child && session->parent) {
        std::lock_guard<std::mutex> guard(session->parent->listLock);
    }
}

// Every block is in: the write buffer is drained and flushed before the transfer counts
// as finished, so success is never reported for data the file does not hold. The file's
// owner hears of it before the peer does, so that it can record the file as whole before
// the sender asks.
int32_t CompleteReceiving(ZeltSession* session) {
    QuiesceWriters(session);
    if (session->ioBuffer && IOBufferFlush(session->ioBuffer) != VRIP_SUCCESS) {
        FailSession(session, ZELT_E_FILE_ACCESS);
        return ZELT_E_FILE_ACCESS;
    }
    if (session->notifier) {
        session->notifier(session, ZELT_EVENT_RECEIVED, session->name, session->notifierUser);
    }
    // Stored last and with release order: a thread that reads true with acquire also sees the
    // effects of the flush and the notification above.
    session->finished.store(true, std::memory_order_release);
    ZLOG_DEBUG("%s receive finished , 0x%x, %lld\n", session->name, session->id,
               static_cast<long long>(session->fileSize));
    return VRIP_SUCCESS;
}

// Closes channel `c`'s rate window, feeds its estimator and sets the rate to ask for;
// sets *slowDisk to the disk's speed when the write buffer is what holds it back.
void CloseRateWindow(ZeltSession* session, int c, uint32_t now, uint32_t* slowDisk) {
    // Runs with statsLock held by zelt_checkTimers, since the window counters are also changed by
    // zelt_processPacket.
    ChannelStat& stat = session->stats[c];
    const int32_t elapsed = ClockSince(now, stat.windowStart);
    // Bytes per millisecond times 8000 is bits per second: 125000 bytes in 100 ms give 10000000.
    const int64_t rate = elapsed > 0 ? stat.windowBytes * 8000 / elapsed : 0;
    const uint32_t previous = stat.bitRate.load(std::memory_order_relaxed);
    int64_t smoothed = 0;
    // Three parts new rate and two parts old: after 5000000, a window at 10000000 yields 8000000.
    // The first rate is taken as it is, and an empty window resets the value to 0, so the next one
    // starts afresh.
    if (rate != 0) smoothed = previous == 0 ? rate : rate * 3 / 5 + previous * 2LL / 5;
    stat.bitRate.store(saturate_u32(smoothed), std::memory_order_relaxed);
    ZLOG_DEBUG("time : %u , %d\n", now, elapsed);

    stat.reportPackets.store(saturate_i32(stat.windowPackets), std::memory_order_relaxed);
    stat.arrivedPackets.store(saturate_i32(stat.windowPackets), std::memory_order_relaxed);
    stat.reportLost.store(saturate_i32(stat.windowLost), std::memory_order_relaxed);
    stat.reportDv = stat.windowDv;
    stat.reportBytes = stat.windowBytes;
    // Jitter is the mean absolute arrival deviation per packet. A window without packets keeps the
    // previous value and avoids a division by zero.
    if (stat.windowPackets > 0) {
        stat.jitter.store(saturate_i32(stat.windowDv / stat.windowPackets),
                          std::memory_order_relaxed);
    }
    stat.windowDv = 0;
    stat.windowPackets = 0;
    stat.windowLost = 0;
    stat.windowBytes = 0;
    stat.windowStart = now;

    Bwe* bwe = stat.estimator;
    // Built from the report copies because the window counters are already zero here. The
    // estimator works in bytes per second, hence the division by 8.
    const StatSample sample = MakeStatSample(now, rate / 8, stat.reportLost.load(),
                                             stat.reportPackets.load(), stat.peerRate);
    PushStatSample(bwe, &sample);
    EstimateBandwidth(bwe);
    // A long write queue means the network delivers faster than the disk takes. The estimate is
    // then replaced by the disk's write speed if that is lower, so the sender is asked to slow
    // down before the queue grows further.
    if (session->ioBuffer && IOBufferGetWriteListSize(session->ioBuffer) >= kWriteBacklogBlocks &&
        bwe->state == StateBalancing) {
        const uint32_t speed = IOBufferGetWriteSpeed(session->ioBuffer);
        if (speed < bwe->ebw) {
            stat.sendRate.store(speed, std::memory_order_relaxed);
            ZLOG_WARN("IO speed too slow : %u Bps\n", speed);
            *slowDisk = speed;
        }
    } else {
        stat.sendRate.store(saturate_u32(bwe->ebw), std::memory_order_relaxed);
    }
    const int32_t packets = stat.reportPackets.load();
    const int32_t lost = stat.reportLost.load();
    ZLOG_INFO(
        "[%d]rtt : %d; jitter: %d; twPack: %d; twLoss: %d; twBitrate: %u , Sbr: %u, loss: "
        "%d%%\n ",
        c, stat.rtt.load(), stat.jitter.load(), packets, lost, stat.bitRate.load(), stat.peerRate,
        packets + lost > 0 ? static_cast<int32_t>(lost * 100LL / (packets + lost)) : 0);
}

// Sends one acknowledgement round: a client on every channel, a server child to every
// active channel's peer on the listener's socket.
void SendAckRound(ZeltSession* session, int count, const int* lengths) {
    // A client has one socket per channel. A failed send marks that channel's statistics broken
    // and skips its remaining packets, while the other channels still get the round.
    if (!session->child) {
        for (int i = 0; i < session->channelCount; ++i) {
            ZeltChannel& channel = session->channels[i];
            if (channel.state.load() != ZELT_CHANNEL_READY) continue;
            for (int p = 0; p < count; ++p) {
                if (sock_send(channel.socket, session->ackPackets[p], lengths[p], 0) < 0) {
                    session->stats[i].active.store(ZELT_STAT_BROKEN);
                    session->error.store(ZELT_E_SEND);
                    ZLOG_ERR("Send ack error , broken pipe\n");
                    break;
                }
            }
        }
        return;
    }
    const int span = session->statSpan.load();
    for (int c = 0; c < span; ++c) {
        if (session->stats[c].active.load() != ZELT_STAT_ACTIVE) continue;
        for (int p = 0; p < count; ++p) {
            // The listener's socket is shared, so sendLock is taken for one packet at a time,
            // which lets other senders in between the packets of a long round.
            std::lock_guard<std::mutex> guard(session->parent->sendLock);
            if (SendToChannelPeer(session, c, session->ackPackets[p], lengths[p]) < 0) {
                session->stats[c].active.store(ZELT_STAT_BROKEN);
                session->error.store(ZELT_E_SEND);
                ZLOG_ERR("Send Ack error: %s\n", std::strerror(errno));
                break;
            }
        }
    }
}

// A paced client acknowledges as often as its caller asks, at least every kAckIntervalMs.
uint32_t AckPeriodMs(const ZeltSession* session) {
    const int32_t asked = session->ackPeriod.load(std::memory_order_relaxed);
    return session->paced && !session->child && asked > 0 ? static_cast<uint32_t>(asked)
                                                          : kAckIntervalMs;
}

// The delivery sample of what arrived since the last one (statsLock held).
void SampleRound(ZeltSession* session, uint32_t now) {
    // Called by AckRound and, between rounds, by zelt_checkTimers. Both move nextSampleTime on, so
    // a round's sample also postpones the next separate one.
    const uint32_t period = ArrivalSamplePeriodMs(session, AckPeriodMs(session));
    SampleArrivals(session, now, period);
    session->nextSampleTime = now + period;
}

// Must be called without statsLock, which it takes itself. An early return leaves nextAckTime
// unchanged, so the round is due again at the next timer check.
void AckRound(ZeltSession* session, uint32_t now) {
    BitmapList* list = session->bitmap.load();
    // Completion is settled before the packets are built, so the round that follows already
    // carries the finished flag. The test of finished comes first and keeps CompleteReceiving from
    // running again once it has succeeded.
    if (!session->finished.load(std::memory_order_acquire) && BitmapListCheckCompleted(list) &&
        CompleteReceiving(session) != VRIP_SUCCESS) {
        return;
    }
    if (!session->ackPackets) {
        // Mapped on first use and kept for later rounds: 128 packets of 1324 bytes, 169472 in all,
        // too much to put on the stack each time.
        session->ackPackets = static_cast<uint8_t(*)[kAckPacketSize]>(MapMemory(kAckRoundBytes));
        if (!session->ackPackets) return;
    }
    int lengths[kAckMaxPackets];
    const int count = generateZeltAck(session, session->finished.load(std::memory_order_acquire),
                                      session->ackPackets, lengths, kAckMaxPackets);
    SendAckRound(session, count, lengths);
    {
        std::lock_guard<std::mutex> guard(session->statsLock);
        SampleRound(session, now);
        // Records when this number went out. When a data packet echoes it, zelt_processPacket
        // looks the time up: sent at 1000 and echoed at 1040 gives a round trip of 40 ms. The
        // number goes up only after it is recorded.
        appendAckRec(&session->ackRing, session->ackNumber, now);
        ++session->ackNumber;
    }
    session->nextAckTime = now + AckPeriodMs(session);
}

// One datagram on a client's channel, read where it lies.
void TakeDatagram(ZeltSession* session, uint8_t* packet, size_t length) {
    if (!PacketIsVersion2(packet, length)) {
        ZLOG_INFO("Invalid packet \n");
        return;
    }
    const bool ours = PacketSessionId(packet) == session->id;
    // Only a FIN with this session's id closes it; one for another id falls through and is dropped
    // below as no data packet.
    if (PacketType(packet) == ZELT_PKT_FIN && ours) {
        FailSession(session, ZELT_E_SEND);
        ZLOG_DEBUG("===CONNECTION CLOSED\n");
        return;
    }
    DataHeader block;
    if (PacketType(packet) != ZELT_PKT_DATA ||
        ParseDataHeader(packet, length, &block) != VRIP_SUCCESS) {
        return;
    }
    // Data for another session id is answered with a reset on each ready channel and never reaches
    // the statistics or the file.
    if (!ours) {
        uint8_t rst[kRstAckSize];
        if (generateRstAck(session, rst, sizeof rst) > 0) {
            for (int i = 0; i < session->channelCount; ++i) {
                if (session->channels[i].state.load() == ZELT_CHANNEL_READY) {
                    sock_send(session->channels[i].socket, rst, sizeof rst, 0);
                }
            }
        }
        ZLOG_INFO("send RST resp , 0x%x, 0x%x, state : %d\n", block.sessionId, session->id,
                  SessionState(session));
        std::lock_guard<std::mutex> guard(session->statsLock);
        ++session->ackNumber;
        return;
    }
    // The first data packet of this session starts the transfer. Until then zelt_checkTimers sends
    // no acknowledgement rounds.
    AdvanceSessionState(session, ZELT_STATE_NEW, ZELT_STATE_TRANSFERRING);
    // Data that still arrives after completion is neither counted nor written; the sender is told
    // again that the file is finished.
    if (session->finished.load(std::memory_order_acquire)) {
        AnswerWithFinishedAck(session, sockaddr_in{});
    } else if (DataBlockFits(session, &block)) {
        // ParseDataHeader leaves arrivalTime unset, and the round-trip, jitter and timeout
        // calculations all start from it.
        block.arrivalTime = SessionClock(session);
        zelt_processPacket(session, &block, packet + kVripHeaderSize);
    }
}

}  // namespace

// Has to pass before zelt_processPacket, which uses the channel as an array index and the block id
// as a file position without checking them. Each block must have its exact size: with 1324-byte
// blocks and a 3000-byte file, block 2 starts at 2648 and must carry 352 bytes, and block 3 is
// refused. The 64-bit product cannot overflow for a 32-bit block id.
bool DataBlockFits(const ZeltSession* session, const DataHeader* block) {
    if (block->channelHigh != block->channelLow) return false;
    const int64_t offset = static_cast<int64_t>(block->blockId) * session->blockSize;
    if (offset >= session->fileSize) return false;
    const int64_t left = session->fileSize - offset;
    const int64_t expected = left < session->blockSize ? left : session->blockSize;
    return block->payloadLength == expected;
}

// Blocks until the session is closed, and on each way out goes through FinishReceiving, so the end
// event and the final error are set even when the setup fails.
int32_t zelt_recvfile(ZeltSession* session) {
    if (session->fileSize <= 0 || session->blockSize <= 0) {
        FailSession(session, ZELT_E_BAD_ARG);
        return FinishReceiving(session);
    }
    auto* batch = NewMapped<DatagramBatch>();
    if (!batch) {
        FailSession(session, ZELT_E_NO_MEMORY);
        return FinishReceiving(session);
    }
    // From here on every datagram is read through the batch, which splits runs again.
    for (int i = 0; i < session->channelCount; ++i) {
        if (session->channels[i].state.load() == ZELT_CHANNEL_READY)
            sock_receive_coalesced(session->channels[i].socket);
    }
    while (!SessionClosed(session)) {
        int sockets[kMaxChannels];
        int count = 0;
        // Collected anew on each pass because a channel can leave the ready state, for instance
        // after an error. With no ready channel left there is nothing to wait on and the session
        // fails.
        for (int i = 0; i < session->channelCount; ++i) {
            if (session->channels[i].state.load() == ZELT_CHANNEL_READY) {
                sockets[count++] = session->channels[i].socket;
            }
        }
        bool readable[kMaxChannels] = {};
        if (count == 0 || sock_wait_readable(sockets, count, kLoopWaitMs, readable) < 0) {
            FailSession(session, ZELT_E_SOCKET);
            break;
        }
        for (int k = 0; k < count && !SessionClosed(session); ++k) {
            if (!readable[k]) continue;
            const auto take = [&](int i) {
                TakeDatagram(session, batch->datagrams[i], batch->lengths[i]);
            };
            // The cap on one drain gives the other channels and the timers their turn while one
            // socket stays busy.
            if (batch->drain(sockets[k], false, kRecvDrainMax, take) < 0)
                FailSession(session, ZELT_E_SOCKET);
        }
        if (session->fileSize > 0) zelt_checkTimers(session);
    }
    DeleteMapped(batch);
    return FinishReceiving(session);
}

// The block must have passed DataBlockFits and carry its arrivalTime. Statistics are updated under
// statsLock, which is released before the write, so decryption and file output do not hold up
// other users of the statistics.
int32_t zelt_processPacket(ZeltSession* session, const DataHeader* block, uint8_t* payload) {
    {
        std::lock_guard<std::mutex> guard(session->statsLock);
        ChannelStat& stat = session->stats[block->channelHigh];
        const uint32_t now = block->arrivalTime;
        const int32_t length = block->payloadLength;
        ++stat.totalPackets;
        ++stat.windowPackets;
        stat.totalBytes += length;
        stat.windowBytes += length;
        session->lastDataTime.store(now, std::memory_order_relaxed);
        // The estimator measures one send rate a window. A paced receiver's rate is its
        // caller's, which changes it every few hundred ms and needs the window's loss and
        // arrival: restarting with each, the window would never close.
        if (stat.windowStart == 0 || (block->sendRate != stat.peerRate && !session->paced)) {
            stat.windowStart = now;
            stat.windowPackets = 1;
            stat.windowBytes = length;
        }
        stat.peerRate = block->sendRate;
        // Compares the spacing of two arrivals with the spacing of their sends: 30 ms apart on
        // arrival and 20 ms apart when sent gives 10. Only differences within one clock are used,
        // so the peers' clocks need not agree, and unsigned subtraction survives a wrap.
        const int32_t dv = stat.lastArrival == 0
                               ? 0
                               : static_cast<int32_t>((now - stat.lastArrival) -
                                                      (block->sendTime - stat.lastSendTime));
        uint32_t ackSentAt = 0;
        // Stays -1 when the packet echoes no acknowledgement found in the ring, so NoteDataPacket
        // can tell a missing measurement from a round trip of 0.
        int32_t rtt = -1;
        if (block->echo && getAckSendTime(&session->ackRing, block->ackNumber, &ackSentAt) == 0) {
            rtt = static_cast<int32_t>(now - ackSentAt);
            stat.rtt.store(rtt, std::memory_order_relaxed);
        }
        NoteDataPacket(session, block, rtt);
        stat.lastArrival = now;
        stat.lastSendTime = block->sendTime;
        if (dv > stat.maxDv) stat.maxDv = dv;
        // Widened before abs, because the absolute value of the smallest 32-bit integer does not
        // fit in 32 bits.
        stat.windowDv += std::abs(static_cast<int64_t>(dv));

        const uint16_t seq = block->channelSeq;
        const uint16_t expected = static_cast<uint16_t>(stat.maxSeq + 1);
        if (seqnoCompare(seq, expected) > 0) {
            // Counts the numbers skipped: 15 after 10 leaves 11 to 14, so 15 - 10 - 1 = 4. The
            // 16-bit cast carries this across the wrap: 1 after 65534 gives 3 - 1 = 2, for 65535
            // and 0.
            const int32_t gap = static_cast<uint16_t>(seq - stat.maxSeq) - 1;
            stat.totalLost += gap;
            stat.windowLost += gap;
            session->lostTotal += gap;
            NoteMissed(&session->arrivals, gap);
        }
        if (seqnoCompare(seq, stat.maxSeq) > 0) stat.maxSeq = seq;
        // maxSeq has already moved up for a newer packet, so only a late one gets here, and a
        // repeat of the newest counts as neither. The late packet takes back one miss from the
        // arrivals tally; the loss counters keep it.
        if (seqnoCompare(seq, stat.maxSeq) < 0) {
            ++stat.reordered;
            ++session->arrivedLate;
            NoteMissed(&session->arrivals, -1);
        }
    }
    zelt_writePackToFile(session, block, payload);
    return VRIP_SUCCESS;
}

// Payload is decrypted in place, so the caller's buffer is changed. wireBytes counts each block
// that gets here, duplicates included, while payloadBytes counts only new blocks that were handled
// without failure.
void zelt_writePackToFile(ZeltSession* session, const DataHeader* block, uint8_t* payload) {
    const int32_t length = block->payloadLength;
    session->wireBytes.fetch_add(length, std::memory_order_relaxed);
    BitmapList* list = session->bitmap.load();
    // Claims the block before it is written, so a duplicate stops here. It also means that the
    // bitmap can look complete while the last write is still running, which is why
    // CompleteReceiving waits for writers before it flushes.
    if (BitmapListSetBit(list, block->blockId) == 0) return;
    if (session->callbacks.writeAt) {
        int32_t failure = VRIP_SUCCESS;
        // A failed cipher would store garbage: the block is given up instead.
        if (session->cipher &&
            EVPOSSL_Decrypt(session->cipher, payload, length, payload) != length) {
            failure = ZELT_E_NO_MEMORY;
        } else {
            const int32_t rc = IOBufferWriteAt(
                session->ioBuffer, static_cast<int64_t>(block->blockId) * session->blockSize,
                payload, length);
            if (rc < 0) failure = rc == kWriteFailed ? ZELT_E_FILE_ACCESS : ZELT_E_NO_MEMORY;
        }
        if (failure != VRIP_SUCCESS) {
            // The claim is withdrawn because the block was not stored. Otherwise a resume bitmap
            // saved by FinishReceiving would list it and a later transfer would skip it.
            BitmapListClearBit(list, block->blockId);
            FailSession(session, failure);
            return;
        }
    }
    session->payloadBytes.fetch_add(length, std::memory_order_relaxed);
}

// Called after each pass of the receive loop; it takes statsLock itself, so the caller must not
// hold it.
int32_t zelt_checkTimers(ZeltSession* session) {
    const uint32_t now = SessionClock(session);
    uint32_t slowDisk = 0;
    bool slow = false;
    {
        std::lock_guard<std::mutex> guard(session->statsLock);
        for (int c = 0; c < kMaxChannels; ++c) {
            const ChannelStat& stat = session->stats[c];
            // Skips channels with no window length, with no window opened yet, or whose window is
            // still running.
            if (stat.windowLength <= 0 || stat.windowStart == 0 ||
                ClockSince(now, stat.windowStart) < stat.windowLength) {
                continue;
            }
            // UINT32_MAX marks that the disk was not the limit. If several channels report a slow
            // disk, the last one's speed is passed on.
            uint32_t speed = UINT32_MAX;
            CloseRateWindow(session, c, now, &speed);
            if (speed != UINT32_MAX) {
                slow = true;
                slowDisk = speed;
            }
        }
    }
    // Called after statsLock is released, so a callback that needs the statistics does not
    // deadlock. The speed is a local variable, so its pointer is valid only during the call.
    if (slow && session->notifier) {
        int32_t speed = saturate_i32(slowDisk);
        session->notifier(session, ZELT_EVENT_IO_OVERLOAD, &speed, session->notifierUser);
    }
    if (ClockSince(now, session->lastDataTime.load(std::memory_order_relaxed)) > kKeepAliveMs) {
        FailSession(session, ZELT_E_TIMEOUT);
        ZLOG_WARN("Receive timeout, connection interupt [%s]\n", session->name);
    }
    // A prompt receiver sends the completing round as soon as the last block is in.
    BitmapList* list = session->prompt ? session->bitmap.load() : nullptr;
    const bool completed = list && !session->finished.load(std::memory_order_acquire) &&
                           BitmapListCheckCompleted(list);
    // A paced receiver's new rate goes out at once: at the next regular round its sender
    // would spend up to a round of its caller's window at the old rate.
    const bool announce = session->paced && session->rateToAnnounce.exchange(false);
    if (SessionState(session) != ZELT_STATE_TRANSFERRING) return VRIP_SUCCESS;
    // The clock difference is signed, so zero or more means the time has come. A full round takes
    // its own sample, and the branch below serves sample periods shorter than the acknowledgement
    // period.
    if (completed || announce || ClockSince(now, session->nextAckTime) >= 0) {
        AckRound(session, now);
    } else if (ClockSince(now, session->nextSampleTime) >= 0) {
        std::lock_guard<std::mutex> guard(session->statsLock);
        SampleRound(session, now);
    }
    return VRIP_SUCCESS;
}

// Called once no more data will be taken. The final error and receiverDone are set before
// SessionEndWithEvent, so whoever handles the event finds them in place.
int32_t FinishReceiving(ZeltSession* session) {
    if (session->finished.load(std::memory_order_acquire)) {
        // A complete file has nothing left to resume. An error recorded along the way, such as a
        // failed acknowledgement send, is overwritten because the data is whole and flushed.
        DeleteRBMFile(&session->callbacks, session->name);
        session->error.store(VRIP_SUCCESS);
        session->receiverDone.store(true);
        SessionEndWithEvent(session, ZELT_END_FINISHED);
        return VRIP_SUCCESS;
    }
    QuiesceWriters(session);
    // Blocks are marked in the bitmap when they enter the buffer, so they have to reach the file
    // before the bitmap is saved for a resume. A failed flush replaces the earlier error and so
    // prevents the save.
    if (session->ioBuffer && IOBufferFlush(session->ioBuffer) != VRIP_SUCCESS) {
        session->error.store(ZELT_E_FILE_ACCESS);
    }
    int32_t error = session->error.load();
    // A session closed without an error of its own was stopped before the file was complete, and
    // the caller must not see that as success.
    if (error == VRIP_SUCCESS) error = ZELT_E_STOPPED;
    BitmapList* list = session->bitmap.load();
    // After a file failure the bitmap may claim blocks the disk does not hold.
    if (error != ZELT_E_FILE_ACCESS && list && list->bits) {
        SaveRBMFile(list, &session->callbacks, session->name);
    }
    session->error.store(error);
    session->receiverDone.store(true);
    SessionEndWithEvent(session, ZELT_END_FAILED);
    return error;
}
