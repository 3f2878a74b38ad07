/*
 * Builds and sends a session's control packets over one of two routes: a server child goes through
 * its parent's socket to peer addresses, a client through its own channel sockets. Send results
 * are ignored, so a packet that could not be sent goes unnoticed here. The RST-ACK and
 * acknowledgement builders take statsLock themselves, so their callers must not hold it.
 */
#include "v2_backend/v2_control.h"

#include <sys/socket.h>

#include <mutex>

#include "front/zelt_log.h"
#include "v2_backend/v2_ack_round.h"
#include "v2_backend/v2_packet.h"
#include "v2_backend/v2_session.h"
#include "zsys/ossocket.h"

namespace {

void SendToAddress(ZeltSession* session, const void* data, size_t length, const sockaddr_in& to) {
    sendto(session->parent->socket, data, length, 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
}

// Sends on every connected client channel.
void SendOnChannels(ZeltSession* session, const void* data, size_t length) {
    for (int i = 0; i < session->channelCount; ++i) {
        const int32_t state = session->channels[i].state.load();
        if (state == ZELT_CHANNEL_CONNECTED || state == ZELT_CHANNEL_READY) {
            sock_send(session->channels[i].socket, data, length, 0);
        }
    }
}

// Sends to the peer of every active channel of a server child.
void SendToPeers(ZeltSession* session, const void* data, size_t length) {
    // Without a parent there is no listener socket to send from.
    if (!session->parent) return;
    const int span = session->statSpan.load();
    for (int c = 0; c < span; ++c) {
        if (session->stats[c].active.load() == ZELT_STAT_ACTIVE) {
            SendToChannelPeer(session, c, data, length);
        }
    }
}

}  // namespace

int generateRstAck(ZeltSession* session, uint8_t* buffer, int size) {
    // One hold of the lock spans reading ackNumber and recording it, and the same now goes into
    // both packet and ring, so a later lookup of that number gives the time the packet carries.
    std::lock_guard<std::mutex> guard(session->statsLock);
    const uint32_t now = SessionClock(session);
    const AckHeader header{session->id, now, session->encryptionType != 0, session->ackNumber};
    const int length = EncodeRstAck(buffer, size, header);
    if (length > 0) appendAckRec(&session->ackRing, session->ackNumber, now);
    return length;
}

void zelt_fin(ZeltSession* session) {
    if (session->child) {
        uint8_t rst[kRstAckSize];
        if (generateRstAck(session, rst, sizeof rst) > 0) SendToPeers(session, rst, sizeof rst);
        return;
    }
    uint8_t fin[kFinSize];
    EncodeFin(fin, sizeof fin, session->id);
    SendOnChannels(session, fin, sizeof fin);
}

void SendFinToPeers(ZeltSession* session) {
    uint8_t fin[kFinSize];
    EncodeFin(fin, sizeof fin, session->id);
    SendToPeers(session, fin, sizeof fin);
}

void AnswerWithFinishedAck(ZeltSession* session, const sockaddr_in& from) {
    // What the sender still had in flight at the finish comes in a burst, which one answer a
    // millisecond tells as well as one a packet, at a fraction of both ends' CPU.
    const uint32_t stamp = SessionClock(session) + 1;
    // The exchange reads and replaces the stamp in one step, so two calls in the same millisecond
    // cannot both see the older value. The added 1 makes the stamp 1 at clock 0, distinct from a
    // zero field.
    if (session->finishedAnswerTime.exchange(stamp, std::memory_order_relaxed) == stamp) return;
    uint8_t packet[1][kAckPacketSize];
    int length = 0;
    if (generateZeltAck(session, session->finished.load(std::memory_order_acquire), packet, &length,
                        1) != 1) {
        return;
    }
    if (session->child) {
        SendToAddress(session, packet[0], length, from);
    } else {
        // A client does not need the source address: each channel socket sends to the peer it is
        // connected to.
        SendOnChannels(session, packet[0], length);
    }
}

void AnswerWithRst(ZeltSession* session, const sockaddr_in& from) {
    uint8_t rst[kRstAckSize];
    if (generateRstAck(session, rst, sizeof rst) > 0) SendToAddress(session, rst, sizeof rst, from);
}
