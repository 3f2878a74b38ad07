/*
 * Makes, shares and frees a session and keeps the state its threads share. SessionRetain and
 * SessionRelease count its holders, and the last release frees it. The state is one atomic:
 * storing CLOSED through SetSessionState wakes the sleepers in SessionSleepUsec, and FailSession
 * records the cause first. A channel's peer must be filled in before ActivateChannelStat, because
 * IsChannelPeer reads it without a lock once the channel is active.
 */
#include "v2_backend/v2_session.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <new>

#include "blocks/bitmap.h"
#include "front/zelt_log.h"
#include "v2_backend/bwe.h"
#include "v2_backend/iobuffer.h"
#include "v2_backend/mapped_memory.h"
#include "zelt/random.h"
#include "zsys/evpossl.h"
#include "zsys/ostime.h"
#include "zsys/saturate.h"

namespace {

uint32_t NewSessionId() {
    uint32_t id = 0;
    while (id == 0) id = random_uint();
    return id;
}

// Also runs on a half-built session, when CreateSession fails at an estimator, so a part freed
// here must cope with never having been set up.
void DestroySession(ZeltSession* session) {
    DestroyBitmapList(session->bitmap.load());
    if (session->ioBuffer) DestroyIOBuffer(session->ioBuffer);
    EVPOSSL_Destroy(session->cipher);
    for (ChannelStat& stat : session->stats) BweDestroy(stat.estimator);
    UnmapMemory(session->ackPackets, kAckRoundBytes);
    DeleteMapped(session->sentDeliveries);
    delete session;
}

}  // namespace

ZeltSession* CreateSession(int32_t role) {
    auto* session = new (std::nothrow) ZeltSession;
    if (!session) return nullptr;
    session->id = NewSessionId();
    session->role = role;
    zelt_default_session_keys(session->key, session->iv);
    initAckBuf(&session->ackRing);
    for (ZeltChannel& channel : session->channels) initAckBuf(&channel.handshakeRing);
    // Every channel that can carry data gets its own estimator.
    for (ChannelStat& stat : session->stats) {
        stat.estimator = BweCreate();
        if (!stat.estimator) {
            DestroySession(session);
            return nullptr;
        }
    }
    TimeNow(&session->clockBase);
    ZLOG_INFO("Create session id: 0x%x\n", session->id);
    return session;
}

void SessionRetain(ZeltSession* session) {
    session->references.fetch_add(1);
}

void SessionRelease(ZeltSession* session) {
    // fetch_sub answers the count before the decrement, so 1 means this caller held the last
    // reference and the session is gone on return.
    if (session->references.fetch_sub(1) == 1) DestroySession(session);
}

uint32_t SessionClock(const ZeltSession* session) {
    return TimeNowJiffies(&session->clockBase);
}

int32_t SessionState(const ZeltSession* session) {
    return session->state.load(std::memory_order_acquire);
}

void SetSessionState(ZeltSession* session, int32_t state) {
    // Release pairs with the acquire in SessionState: a thread that reads the new state also sees
    // what was written before it, such as FailSession's error.
    session->state.store(state, std::memory_order_release);
    if (state != ZELT_STATE_CLOSED) return;
    // Taken between a sleeper's look at the state and its wait, so the wake is not lost.
    { std::lock_guard<std::mutex> guard(session->closedLock); }
    session->closedCondition.notify_all();
}

// A compare-exchange rather than a store, so a data packet handled while another thread closes the
// session cannot bring it back from CLOSED.
bool AdvanceSessionState(ZeltSession* session, int32_t from, int32_t to) {
    // Called per data packet: a plain read spares the locked exchange once the state moved on.
    return SessionState(session) == from &&
           session->state.compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

bool SessionClosed(const ZeltSession* session) {
    return SessionState(session) == ZELT_STATE_CLOSED;
}

void FailSession(ZeltSession* session, int32_t error) {
    // The first cause stays: a FIN or a stop that follows a file failure does not hide it.
    std::lock_guard<std::mutex> guard(session->failLock);
    if (SessionClosed(session)) return;
    session->error.store(error, std::memory_order_release);
    SetSessionState(session, ZELT_STATE_CLOSED);
}

int32_t SessionEndWithEvent(ZeltSession* session, int32_t event) {
    std::lock_guard<std::mutex> guard(session->endLock);
    if (session->endEvent.load() == ZELT_END_OPEN) {
        session->endEvent.store(event);
        session->endCondition.notify_all();
        return VRIP_SUCCESS;
    }
    ZLOG_WARN("session(%p) event has been set to %d already\n", static_cast<void*>(session),
              session->endEvent.load());
    return ZELT_E_BUSY;
}

void SessionSleep(ZeltSession* session, int32_t ms) {
    SessionSleepUsec(session, int64_t{ms} * 1000);
}

// Ends early when the session closes, at once when it already is; the predicate sends a spurious
// wake back to wait out the rest of the time.
void SessionSleepUsec(ZeltSession* session, int64_t usec) {
    std::unique_lock<std::mutex> lock(session->closedLock);
    session->closedCondition.wait_for(lock, std::chrono::microseconds(usec),
                                      [session] { return SessionClosed(session); });
}

int32_t WriteBufferSize(const ZeltSession* session) {
    return saturate_i32(static_cast<int64_t>(session->blockSize) * session->ioBlocks);
}

uint32_t CappedRate(const ZeltSession* session, uint32_t rate) {
    const int32_t most = session->maxRate.load(std::memory_order_relaxed);
    // A limit of 0 or less means none; without the first test a limit of 0 would turn each rate
    // into 0.
    if (most > 0 && static_cast<uint32_t>(most) < rate) return static_cast<uint32_t>(most);
    return rate;
}

// With maxRate 1000000 and 300000 asked, a paced session gets 1000000 and an unpaced one 300000;
// with no limit set both get 300000.
uint32_t SendingRate(const ZeltSession* session, uint32_t asked) {
    const int32_t most = session->maxRate.load(std::memory_order_relaxed);
    if (session->paced && most > 0) return static_cast<uint32_t>(most);
    return CappedRate(session, asked);
}

void ActivateChannelStat(ZeltSession* session, int c) {
    ChannelStat& stat = session->stats[c];
    {
        std::lock_guard<std::mutex> guard(session->statsLock);
        stat.windowLength = kRateWindowMs;
    }
    stat.active.store(ZELT_STAT_ACTIVE, std::memory_order_release);
    // Raises statSpan to c + 1 and never lowers it. A failed exchange reloads span, so with c = 2
    // and another thread storing 4 meanwhile, the loop ends and 4 stays.
    int32_t span = session->statSpan.load();
    while (span < c + 1 && !session->statSpan.compare_exchange_weak(span, c + 1)) {
    }
}

bool IsChannelPeer(const ZeltSession* session, int c, const sockaddr_in& address) {
    const ChannelStat& stat = session->stats[c];
    return stat.active.load(std::memory_order_acquire) == ZELT_STAT_ACTIVE &&
           stat.peer.sin_addr.s_addr == address.sin_addr.s_addr &&
           stat.peer.sin_port == address.sin_port;
}

bool IsAnyChannelPeer(const ZeltSession* session, const sockaddr_in& address) {
    const int span = session->statSpan.load();
    for (int c = 0; c < span; ++c) {
        if (IsChannelPeer(session, c, address)) return true;
    }
    return false;
}

int32_t SessionCreateCipher(ZeltSession* session, bool sending) {
    // A repeated call keeps the first cipher whatever `sending` says, so the key and iv must be
    // final before the first call.
    if (session->cipher) return VRIP_SUCCESS;
    return zelt_payload_cipher_create(session->encryptionType, ZELT_BACKEND_UDP, session->key,
                                      sending ? EVP_DIR_ENCRYPT : EVP_DIR_DECRYPT,
                                      &session->cipher);
}

// Goes out through the listener's socket, so the session must be a child with its parent set and
// the channel's peer filled in.
ssize_t SendToChannelPeer(ZeltSession* session, int c, const void* data, size_t length) {
    const ChannelStat& stat = session->stats[c];
    return sendto(session->parent->socket, data, length, 0,
                  reinterpret_cast<const sockaddr*>(&stat.peer), stat.peerLength);
}
