/*
 * Opens a client's transfer in three steps: channels are bound, connected to the server, and then
 * shaken hands with side by side. zelt_connect2 stores direction, size, name and any resume list
 * in the session before the handshake, because GenerateHandshake builds the request from those
 * fields. The first accepted answer settles the file size, block list, key and cipher for the
 * whole session; later answers only time and confirm their own channel. A channel's state carries
 * its progress from bound to connected to ready or failed, and each round sends only where it is
 * still connected.
 */
#include "v2_backend/v2_handshake.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "blocks/bitmap.h"
#include "blocks/rbm_file.h"
#include "front/zelt_log.h"
#include "v2_backend/v2_lists.h"
#include "v2_backend/v2_session.h"
#include "zsys/ossocket.h"

namespace {

// Together with kRoundWaitMs this bounds a silent server: 4 rounds of about 1000 ms each, so
// roughly 4 s pass before ZELT_E_TIMEOUT.
constexpr int kHandshakeRounds = 4;
constexpr int32_t kRoundWaitMs = 1000;

// The direction is the client's view on both ends: 0 gets a file, 1 puts one. A server's child
// holds the same value, so the test is turned round for it.
bool ReceivingSide(const ZeltSession* session) {
    return session->child ? session->direction == 1 : session->direction == 0;
}

// The byte offset of the first bitmap bit that the handshake reports; both ends read the
// bitmap's first bit as the block at this offset.
int64_t ReportedBitmapOffset(const BitmapList* list) {
    // Each byte of posFirst stands for eight blocks: firstBlock 100, posFirst 3 and blocks of 1000
    // bytes give (100 + 24) * 1000 = 124000. The casts come before the arithmetic so that offsets
    // in large files do not overflow 32 bits.
    return (static_cast<int64_t>(list->firstBlock) + static_cast<int64_t>(list->posFirst) * 8) *
           list->blockSize;
}

// The first answer fixes what the client works with. A receiving client keeps its resume
// list only when it matches the file; one that it reported but that belongs to another
// file is deleted and the open fails, since the server may already skip what that list
// claimed. A sending client starts from the receiver's resume offset and bitmap.
int32_t SettleTransfer(ZeltSession* session, const HandshakeBody& answer) {
    // Checked before anything is changed, since both ends count blocks and bitmap offsets in this
    // size.
    if (answer.blockSize != static_cast<uint32_t>(session->blockSize)) return ZELT_E_HANDSHAKE;
    if (session->direction == 0) {
        BitmapList* list;
        bool reported = false;
        {
            // Statistics may be read meanwhile (the caller's data is open before the
            // handshake): they read the size and the list under the same lock.
            std::lock_guard<std::mutex> guard(session->statsLock);
            // Taking the list out of the session first leaves a null pointer there if the list is
            // destroyed, so a later statistics read finds no list instead of freed memory.
            list = session->bitmap.exchange(nullptr);
            if (list && !BitmapListMatches(list, answer.fileSize, session->blockSize)) {
                // GenerateHandshake reports only a list that has bits. One without bits claimed
                // nothing, so it is dropped and the transfer goes on with a fresh list.
                reported = list->bits != nullptr;
                DestroyBitmapList(list);
                list = nullptr;
            }
            session->fileSize = answer.fileSize;
        }
        if (reported) {
            // Runs after statsLock is released, so file work through the caller's callbacks does
            // not hold up a statistics read.
            DeleteRBMFile(&session->callbacks, session->name);
            return ZELT_E_HANDSHAKE;
        }
        // A null list here means there is nothing to resume; an empty one is then made for the
        // size stored just above, so the size has to be set first.
        return AdoptReceivingList(session, list);
    }
    BitmapList* list = MakeSendingList(session->fileSize, session->blockSize, answer);
    if (!list) {
        ZLOG_ERR("Can not create bitmap list for [%s]\n", session->name);
        return ZELT_E_NO_MEMORY;
    }
    session->bitmap.store(list);
    return VRIP_SUCCESS;
}

// A recorded error wins. A session closed without one gives ZELT_E_STOPPED, so a closed handshake
// is not taken for a success.
int32_t StopResult(const ZeltSession* session) {
    const int32_t error = session->error.load();
    return error ? error : static_cast<int32_t>(ZELT_E_STOPPED);
}

// The values are zero or above because TakeAnswer returns them in the same int32_t as its error
// codes, which the caller tells apart by their negative sign.
enum AnswerOutcome { kNoAnswer = 0, kChannelReady = 1, kChannelFailed = 2 };

// One handshake datagram received on channel `i`: an AnswerOutcome, or a failure that
// ends the handshake. Datagrams that are no answer for this session are passed over.
int32_t TakeAnswer(ZeltSession* session, int i, const uint8_t* datagram, int length,
                   uint8_t* request, int requestLength, bool* settled) {
    if (!PacketIsVersion2(datagram, length) || PacketType(datagram) != ZELT_PKT_HANDSHAKE ||
        PacketSessionId(datagram) != session->id) {
        return kNoAnswer;
    }
    HandshakeBody answer;
    // From here on the datagram carries this session's id, so a body that cannot be parsed, or
    // that names another file, ends the handshake for all channels and not just this one.
    int32_t rc = ParseHandshake(datagram + kVripHeaderSize, length - kVripHeaderSize, &answer);
    if (rc != VRIP_SUCCESS) return rc;
    if (std::strcmp(answer.name, session->name) != 0) return ZELT_E_HANDSHAKE;
    if (!*settled) {
        // Any failure in these steps returns before `settled` is set and ends the handshake, so no
        // channel becomes ready without a block list and a cipher.
        rc = SettleTransfer(session, answer);
        if (rc != VRIP_SUCCESS) return rc;
        zelt_generate_encrypt_key(session->encryptionType, answer.name, session->key, session->iv);
        if (SessionCreateCipher(session, session->direction == 1) != VRIP_SUCCESS) {
            return ZELT_E_NO_MEMORY;
        }
        *settled = true;
    }

    ZeltChannel& channel = session->channels[i];
    const uint32_t now = SessionClock(session);
    uint32_t sentAt = 0;
    // The answer echoes its round, which finds the time that request left: round 2 sent at 1010
    // and answered at 1050 gives 40 ms, even when round 3 has gone out since. If the lookup fails,
    // the channel keeps its earlier round-trip values and still becomes ready.
    if (getAckSendTime(&channel.handshakeRing, HandshakeRound(datagram), &sentAt) == 0) {
        session->stats[i].baseRtt = static_cast<int32_t>(now - sentAt);
        session->stats[i].rtt.store(static_cast<int32_t>(now - sentAt));
    }
    // The confirmation is the request again with its body unchanged, marked in the header and
    // numbered round 0, which no request uses because rounds start at 1.
    EncodeHandshakeHeader(request, session->id, i, 0);
    MarkHandshakeConfirmation(request);
    if (sock_send(channel.socket, request, requestLength, 0) < 0) {
        channel.state.store(ZELT_CHANNEL_FAILED);
        return kChannelFailed;
    }
    channel.state.store(ZELT_CHANNEL_READY);
    channel.lastRecvTime.store(now);
    ZLOG_DEBUG("Channel %d connected , rtt : %d, retry %d\n", i, session->stats[i].rtt.load(),
               HandshakeRound(datagram));
    return kChannelReady;
}

}  // namespace

int GenerateHandshake(ZeltSession* session, uint8_t* out, int limit, uint8_t status) {
    HandshakeBody body{};
    body.direction = static_cast<uint8_t>(session->direction);
    body.status = status;
    body.fileSize = session->fileSize;
    body.blockSize = static_cast<uint32_t>(session->blockSize);
    body.nameLength = static_cast<int32_t>(std::strlen(session->name));
    std::memcpy(body.name, session->name, body.nameLength);
    body.authLength = session->authLength;
    std::memcpy(body.auth, session->authData, session->authLength);
    // The body only points to this buffer, so it must be encoded before the function returns.
    uint8_t bitmap[kResumeBitmapMax];
    const BitmapList* list = session->bitmap.load();
    if (ReceivingSide(session) && list && list->bits) {
        // Goes in as the room in the buffer and comes back as the bytes used, which become the
        // bitmap's length.
        int32_t length = kResumeBitmapMax;
        int64_t offset = 0;
        BitmapListGetFirstNode(list, bitmap, &length, &offset);
        body.hasBitmap = true;
        body.bitmapOffset = ReportedBitmapOffset(list);
        body.bitmap = bitmap;
        body.bitmapLength = length;
    }
    return EncodeHandshakeBody(body, out, limit);
}

int32_t v2_zelt_bind(ZeltSession* session, const char* address, uint16_t port) {
    if (session->channelCount >= kMaxChannels) return ZELT_E_NO_MEMORY;
    sockaddr_in local;
    // An unreadable address is refused before a channel slot is taken, so channelCount stays as it
    // was.
    if (!sock_ipv4_address(address, port, &local)) return ZELT_E_BIND;
    ZeltChannel& channel = session->channels[session->channelCount++];
    channel.state.store(ZELT_CHANNEL_BOUND);
    channel.socket = sock_udp_open(session->recvBufferSize);
    if (channel.socket < 0) return ZELT_E_BIND;
    if (bind(channel.socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        return ZELT_E_BIND;
    }
    return VRIP_SUCCESS;
}

int32_t zelt_connect2(ZeltSession* session, int32_t direction, const char* host, uint16_t port,
                      const char* name, int64_t size, int32_t blockSize) {
    sockaddr_in peer;
    if (!sock_ipv4_address(host, port, &peer)) return ZELT_E_BAD_ARG;
    // A caller that bound nothing gets one channel, on any local address and a port the system
    // picks.
    if (session->channelCount == 0) {
        const int32_t rc = v2_zelt_bind(session, "0.0.0.0", 0);
        if (rc != VRIP_SUCCESS) return rc;
    }
    for (int i = 0; i < session->channelCount; ++i) {
        ZeltChannel& channel = session->channels[i];
        // Connecting a UDP socket sends nothing, so it can succeed with no server there. It fixes
        // the peer, which lets the handshake use plain sends and makes the kernel drop datagrams
        // from other addresses. A channel that cannot connect fails alone.
        const bool connected =
            channel.socket >= 0 &&
            connect(channel.socket, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
        channel.state.store(connected ? ZELT_CHANNEL_CONNECTED : ZELT_CHANNEL_FAILED);
    }

    session->direction = direction;
    session->fileSize = size;
    std::strncpy(session->name, name, kMaxNameLength);
    session->blockSize = blockSize;
    // Only a getting client has blocks to resume. The list must be stored before the handshake,
    // which reads it for the request; null just means that no bitmap is reported.
    if (direction == 0) {
        BitmapList* list = LoadRBMFile(&session->callbacks, session->name);
        session->bitmap.store(list);
        ZLOG_DEBUG("Load RBM file for %s %s\n", session->name, list ? "success" : "failed");
    }

    const int32_t rc = zeltDoHandShakeConcurrent(session);
    for (int i = 0; i < session->channelCount; ++i) {
        const int32_t state = session->channels[i].state.load();
        ZLOG_DEBUG("Channel [%d] state :%d\n", i, state);
        if (state == ZELT_CHANNEL_READY) ActivateChannelStat(session, i);
    }
    session->activeChannels.store(session->channelCount);
    return rc;
}

int32_t zeltDoHandShakeConcurrent(ZeltSession* session) {
    uint8_t request[kVripHeaderSize + kHandshakeRequestLimit];
    EncodeHandshakeHeader(request, session->id, 0, 0);
    // The body is the same for every channel and round, so it is encoded once and only the header
    // in front of it is rewritten before a send.
    const int requestLength =
        kVripHeaderSize +
        GenerateHandshake(session, request + kVripHeaderSize, kHandshakeRequestLimit, 0);
    uint8_t datagram[kHandshakeRecvSize];
    bool settled = false;
    int ready = 0;

    for (uint16_t round = 1; round <= kHandshakeRounds; ++round) {
        int sockets[kMaxChannels];
        int channelOf[kMaxChannels];
        int waiting = 0;
        const uint32_t sentAt = SessionClock(session);
        for (int i = 0; i < session->channelCount; ++i) {
            ZeltChannel& channel = session->channels[i];
            if (channel.state.load() != ZELT_CHANNEL_CONNECTED) continue;
            EncodeHandshakeHeader(request, session->id, i, round);
            // sentAt is read once per round, so the round trips of all channels count from the
            // start of this sending loop.
            appendAckRec(&channel.handshakeRing, round, sentAt);
            if (sock_send(channel.socket, request, requestLength, 0) < 0) {
                channel.state.store(ZELT_CHANNEL_FAILED);
                continue;
            }
            sockets[waiting] = channel.socket;
            channelOf[waiting++] = i;
        }
        // Every channel is ready or failed, so further rounds would have nobody to ask.
        if (waiting == 0) break;

        uint32_t waitStart = SessionClock(session);
        while (waiting > 0) {
            // Tested on every turn, and a turn waits at most kLoopWaitMs, so a stop from another
            // thread ends the handshake soon.
            if (SessionClosed(session)) return StopResult(session);
            if (ClockSince(SessionClock(session), waitStart) >= kRoundWaitMs) {
                ZLOG_DEBUG("Select timeout\n");
                break;
            }
            bool readable[kMaxChannels];
            const int32_t n = sock_wait_readable(sockets, waiting, kLoopWaitMs, readable);
            if (n < 0) {
                ZLOG_ERR("select err: %s\n", std::strerror(errno));
                break;
            }
            // Walking downwards makes the removal below work: the last entry, moved into slot k,
            // has been looked at already. With 3 waiting and slot 0 done, entry 2 moves to slot 0
            // and 2 remain.
            for (int k = waiting - 1; k >= 0; --k) {
                if (!readable[k]) continue;
                const int i = channelOf[k];
                // A socket reported readable may still have nothing to give, for instance when a
                // datagram with a bad checksum is dropped, so the read must not block; the channel
                // then stays in the wait.
                const ssize_t length = recv(sockets[k], datagram, sizeof datagram, MSG_DONTWAIT);
                if (length < 0) {
                    if (LastErrAgainOrInterupt()) continue;
                    ZLOG_ERR("Recv handshake response err, %d \n", errno);
                    session->channels[i].state.store(ZELT_CHANNEL_FAILED);
                } else {
                    const int32_t outcome =
                        TakeAnswer(session, i, datagram, static_cast<int>(length), request,
                                   requestLength, &settled);
                    if (outcome < 0) return outcome;
                    if (outcome == kNoAnswer) continue;
                    if (outcome == kChannelReady) {
                        ++ready;
                        // Each channel that becomes ready restarts the wait for the others: with
                        // one ready at 300 ms and another at 900 ms, the round may last until 1900
                        // ms.
                        waitStart = SessionClock(session);
                    }
                }
                // The channel is done with: ready or failed.
                sockets[k] = sockets[waiting - 1];
                channelOf[k] = channelOf[waiting - 1];
                --waiting;
            }
        }
    }
    // One ready channel is enough for the transfer; the others keep their connected or failed
    // state, and zelt_connect2 activates statistics only for the ready ones.
    return ready > 0 ? VRIP_SUCCESS : ZELT_E_TIMEOUT;
}
