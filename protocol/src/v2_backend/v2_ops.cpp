// The operations of backend 0. Ownership and threads: open makes a session that the
// handle owns and close frees; every call comes from the handle's one user thread, except
// stopFile and getOpt(TransferStat), which may come from another thread during a
// transfer. The server-side calls (bind, listen, accept, wait, getName, getLastError,
// close) are what a host of a UDP server peer uses.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "blocks/bitmap.h"
#include "blocks/mtu_block.h"
#include "front/transfer_name.h"
#include "front/zelt_log.h"
#include "v2_backend/iobuffer.h"
#include "v2_backend/v2_backend.h"
#include "v2_backend/v2_delivery.h"
#include "v2_backend/v2_handshake.h"
#include "v2_backend/v2_receiver.h"
#include "v2_backend/v2_sender.h"
#include "v2_backend/v2_server.h"
#include "v2_backend/v2_session.h"
#include "v2_backend/v2_shutdown.h"
#include "zsys/ossocket.h"
#include "zsys/saturate.h"

namespace {

ZeltSession* Session(void* object) {
    return static_cast<ZeltSession*>(object);
}

bool ValidBlockSize(int64_t size) {
    return size >= 1 && size <= kMaxBlockSize;
}

// Rates, losses and packets are summed over the channels, while the round trip is that of the
// slowest one. The counters are read one after another without a common lock, so a record taken
// during a transfer may mix slightly different moments.
void FillStat(ZeltSession* session, TransferStat* stat) {
    std::memset(stat, 0, sizeof *stat);
    int64_t rate = 0, lost = 0, packets = 0;
    int32_t rtt = 0;
    const int span = session->statSpan.load();
    for (int c = 0; c < span; ++c) {
        const ChannelStat& channel = session->stats[c];
        rate += channel.bitRate.load();
        lost += channel.reportLost.load();
        packets += channel.arrivedPackets.load();
        rtt = std::max(rtt, channel.rtt.load());
    }
    stat->rtt = rtt;
    // The sums are kept in 64 bits and clamped only here, since several channels together can pass
    // 32 bits: 3000000000 is reported as 2147483647 and does not turn negative.
    stat->rate = saturate_i32(rate);
    stat->windowLost = saturate_i32(lost);
    stat->windowPackets = saturate_i32(packets);
    stat->state = SessionState(session);
    // A receiving client's handshake settles its size and list under this lock.
    std::lock_guard<std::mutex> guard(session->statsLock);
    // A finished transfer reports the file size itself and does not look at the list.
    if (session->finished.load(std::memory_order_acquire)) {
        stat->bytesDone = session->fileSize;
    } else if (BitmapList* list = session->bitmap.load()) {
        // The last block may be short, so counting whole blocks can pass the end: a file of 2500
        // bytes in blocks of 1000 has 3 blocks, which count as 3000 and are cut to 2500.
        const int64_t done = BitmapListGetCount(list) * session->blockSize;
        stat->bytesDone = done < session->fileSize ? done : session->fileSize;
    }
    stat->wireBytes = session->wireBytes.load();
    stat->payloadBytes = session->payloadBytes.load();
}

// Learns the size of a file to send through the callbacks; ZELT_E_NOT_FOUND when it cannot.
int32_t LearnSize(ZeltSession* session, const char* name, int64_t* size) {
    const ZeltIOCallbacks& io = session->callbacks;
    if (!io.open || !io.close || !io.stat) return ZELT_E_NOT_FOUND;
    // Opening and closing the file first shows that it can be read; the size then comes from a
    // separate query by name. Both have to succeed.
    void* file = io.open(name, ZELT_FILE_DATA_READ, io.user);
    if (!file) return ZELT_E_NOT_FOUND;
    io.close(file, io.user);
    if (io.stat(name, ZELT_FILE_DATA_READ, size, io.user) < 0) return ZELT_E_NOT_FOUND;
    return VRIP_SUCCESS;
}

void* _zelt_open(int32_t role) {
    if (role != ZELT_ROLE_CLIENT && role != ZELT_ROLE_SERVER) return nullptr;
    ZLOG_INFO("ZELT Version %d.%d.%d\n", 3, 0, 6);
    return CreateSession(role);
}

int32_t _zelt_close(void* object) {
    ZeltSession* session = Session(object);
    // Shutdown comes first, while this handle's reference still keeps the session alive. The
    // release then gives up that one reference, so an accepted child may live on while the
    // server's list holds its own.
    SessionShutdown(session);
    SessionRelease(session);
    return VRIP_SUCCESS;
}

int32_t _zelt_setCallbacks(void* object, const ZeltIOCallbacks* callbacks) {
    if (!callbacks) return ZELT_E_BAD_ARG;
    // The record is copied, so the caller's may go away after the call, but the functions and the
    // user pointer in it must stay valid for as long as the session uses them.
    Session(object)->callbacks = *callbacks;
    return VRIP_SUCCESS;
}

int32_t _zelt_bind(void* object, const char* address, uint16_t port) {
    ZeltSession* session = Session(object);
    // A client may bind repeatedly, each call adding a channel. A server has a single listening
    // socket, so its second bind is refused below.
    if (session->role == ZELT_ROLE_CLIENT) return v2_zelt_bind(session, address, port);
    sockaddr_in local;
    if (!sock_ipv4_address(address, port, &local)) return ZELT_E_BIND;
    if (session->socket >= 0) return ZELT_E_BIND;
    // This one socket receives for all of the server's transfers, so its buffer is requested at
    // kListenRecvBuffer or more even when the session's own setting is smaller.
    session->socket = sock_udp_open(std::max(session->recvBufferSize, kListenRecvBuffer));
    if (session->socket < 0) return ZELT_E_BIND;
    // Every datagram is read through batches, which split runs again.
    sock_receive_coalesced(session->socket);
    if (bind(session->socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(session->socket);
        // Back to -1, so that a later bind with another address is tried instead of being refused
        // as already bound.
        session->socket = -1;
        return ZELT_E_BIND;
    }
    return VRIP_SUCCESS;
}

int32_t _zelt_listen(void* object, int32_t backlog) {
    ZeltSession* session = Session(object);
    if (session->role != ZELT_ROLE_SERVER || session->socket < 0) return ZELT_E_BAD_ARG;
    // A second listen would assign to a std::thread that is still running, which terminates the
    // process.
    if (SessionState(session) == ZELT_STATE_LISTENING) return ZELT_E_BUSY;
    session->maxSessions = backlog;
    // Set before the thread starts, so that ListenRoutine finds the session already listening. If
    // the thread cannot start, the state goes back to new and listen may be called again.
    SetSessionState(session, ZELT_STATE_LISTENING);
    try {
        session->listenThread = std::thread(ListenRoutine, session);
    } catch (const std::system_error&) {
        SetSessionState(session, ZELT_STATE_NEW);
        return ZELT_E_NO_MEMORY;
    }
    return VRIP_SUCCESS;
}

void* _zelt_accept(void* object) {
    ZeltSession* session = Session(object);
    if (session->role != ZELT_ROLE_SERVER || SessionState(session) != ZELT_STATE_LISTENING) {
        return nullptr;
    }
    // The child moves from the backlog to the accepted map under one hold of the lock, so another
    // thread that takes listLock finds it in one of the two. The call does not wait for a child:
    // an empty backlog gives null at once.
    std::lock_guard<std::mutex> guard(session->listLock);
    if (session->backlog.empty()) return nullptr;
    ZeltSession* child = session->backlog.front();
    session->backlog.pop_front();
    session->accepted[child->id] = child;
    SessionRetain(child);  // the new handle's reference; the list keeps its own
    return child;
}

int32_t _zelt_putFile(void* object, const char* host, uint16_t port, const char* name, void*,
                      int64_t size) {
    ZeltSession* session = Session(object);
    // The name must pass this check before it reaches a file callback or the server.
    if (session->role != ZELT_ROLE_CLIENT || !transfer_name_confined(name)) return ZELT_E_BAD_ARG;
    // A size of zero or less asks for it to be learnt from the callbacks.
    if (size <= 0) {
        const int32_t rc = LearnSize(session, name, &size);
        if (rc != VRIP_SUCCESS) return rc;
    }
    // Tested again because LearnSize can succeed with size 0: an empty file is refused here. The
    // block size must be positive as it later serves as a divisor.
    if (size <= 0 || session->blockSize <= 0) {
        ZLOG_ERR("Invalid file size %lld or block size %d\n", static_cast<long long>(size),
                 session->blockSize);
        return ZELT_E_BAD_ARG;
    }
    const int32_t rc = zelt_connect2(session, 1, host, port, name, size, session->blockSize);
    if (rc != VRIP_SUCCESS) {
        // zelt_connect2 only returns its failure, so it is recorded here for _zelt_getLastError.
        session->error.store(rc);
        return rc;
    }
    return zelt_sendfile(session);
}

int32_t _zelt_getFile(void* object, const char* host, uint16_t port, const char* name) {
    ZeltSession* session = Session(object);
    if (session->role != ZELT_ROLE_CLIENT || !transfer_name_confined(name)) return ZELT_E_BAD_ARG;
    const ZeltIOCallbacks& io = session->callbacks;
    if (io.create && io.create(name, session->fileSize, ZELT_FILE_DATA_READ, io.user) < 0) {
        return ZELT_E_FILE_ACCESS;
    }
    // The output is opened before the server is contacted, so a target that cannot be written
    // fails without any handshake traffic.
    session->ioBuffer = CreateIOBuffer(name, IOBUF_WRITE, WriteBufferSize(session), &io, 0);
    if (!session->ioBuffer) return ZELT_E_FILE_ACCESS;
    // The size goes in as 0, since only the server knows it; SettleTransfer stores the real one
    // from the first answer.
    const int32_t rc = zelt_connect2(session, 0, host, port, name, 0, session->blockSize);
    if (rc != VRIP_SUCCESS) {
        // Destroyed and cleared together, so that nothing later meets a pointer to the freed
        // buffer.
        DestroyIOBuffer(session->ioBuffer);
        session->ioBuffer = nullptr;
        session->error.store(rc);
        return rc;
    }
    return zelt_recvfile(session);
}

int32_t _zelt_setOpt(void* object, int32_t option, const void* value, int32_t) {
    ZeltSession* session = Session(object);
    if (option == ZELT_OPT_NOOP) return VRIP_SUCCESS;
    // Handled ahead of the null check below because here `value` is the function itself and not a
    // pointer to data, and null is accepted.
    if (option == ZELT_OPT_AUTH_CALLBACK) {
        session->authCallback = reinterpret_cast<ZeltAuthCallback>(const_cast<void*>(value));
        return VRIP_SUCCESS;
    }
    // Unknown options are refused before `value` is read. The switch's default branch takes
    // whatever has no case of its own for ZELT_OPT_BUFFER_BLOCKS, so a new option needs both an
    // entry here and a case there.
    const bool known = option == ZELT_OPT_MAX_BITRATE || option == ZELT_OPT_INIT_BITRATE ||
                       option == ZELT_OPT_BLOCK_SIZE || option == ZELT_OPT_ENCRYPTION ||
                       option == ZELT_OPT_MTU || option == ZELT_OPT_AUTH_DATA ||
                       option == ZELT_OPT_BUFFER_BLOCKS || option == ZELT_OPT_PROMPT ||
                       option == ZELT_OPT_PACED || option == ZELT_OPT_ACK_PERIOD;
    if (!known) return ZELT_E_NOT_FOUND;
    if (!value) return ZELT_E_BAD_ARG;
    // Needs `value` to point to at least an int32_t. For ZELT_OPT_AUTH_DATA it points to a
    // ZeltAuthData instead, and that case does not use v.
    const int32_t v = *static_cast<const int32_t*>(value);
    switch (option) {
        case ZELT_OPT_MAX_BITRATE:
            // The option is in bits and the session keeps bytes: 8000000 becomes 1000000. Anything
            // below 8 would become 0 and is refused.
            if (v / 8 < 1) return ZELT_E_BAD_ARG;
            // The exchange shows whether the limit really changed, so setting the same maximum
            // again asks for no new announcement. The current rate is reset to the maximum either
            // way.
            if (session->maxRate.exchange(v / 8) != v / 8) session->rateToAnnounce.store(true);
            session->currentRate.store(v / 8);
            return VRIP_SUCCESS;
        case ZELT_OPT_INIT_BITRATE:
            if (v / 8 < 1) return ZELT_E_BAD_ARG;
            // The maximum is left alone. Since setting a maximum also overwrites the current rate,
            // an initial rate has to be set after it to last.
            session->currentRate.store(v / 8);
            return VRIP_SUCCESS;
        case ZELT_OPT_BLOCK_SIZE:
            // Blocks travel in receive buffers of kMaxBlockSize bytes.
            if (!ValidBlockSize(v)) return ZELT_E_BAD_ARG;
            session->blockSize = v;
            return VRIP_SUCCESS;
        case ZELT_OPT_ENCRYPTION:
            if (v < 0 || v > 5) return ZELT_E_UNSUPPORTED;
            session->encryptionType = v;
            return VRIP_SUCCESS;
        case ZELT_OPT_MTU:
            // Writes the same field as ZELT_OPT_BLOCK_SIZE, so whichever of the two options is set
            // last decides.
            session->blockSize = mtu_block_size(v);
            return VRIP_SUCCESS;
        case ZELT_OPT_AUTH_DATA: {
            const auto* auth = static_cast<const ZeltAuthData*>(value);
            // Checked before the copy, so a refused length leaves earlier authentication data as
            // it was.
            if (auth->length < 1 || auth->length > kAuthDataMax) return ZELT_E_BAD_ARG;
            std::memcpy(session->authData, auth->data, auth->length);
            session->authLength = auth->length;
            return VRIP_SUCCESS;
        }
        case ZELT_OPT_PROMPT:
            if (v != 0 && v != 1) return ZELT_E_BAD_ARG;
            session->prompt = v == 1;
            return VRIP_SUCCESS;
        case ZELT_OPT_PACED:
            if (v != 0 && v != 1) return ZELT_E_BAD_ARG;
            session->paced = v == 1;
            return VRIP_SUCCESS;
        case ZELT_OPT_ACK_PERIOD:
            if (v < 0 || v > static_cast<int32_t>(kAckIntervalMs)) return ZELT_E_BAD_ARG;
            // Relaxed order is enough for a single number, but a reader must not conclude from the
            // new period that other fields have been updated too.
            session->ackPeriod.store(v, std::memory_order_relaxed);
            return VRIP_SUCCESS;
        default:  // ZELT_OPT_BUFFER_BLOCKS
            if (v < 0) return ZELT_E_BAD_ARG;
            session->ioBlocks = v;
            return VRIP_SUCCESS;
    }
}

int32_t _zelt_getOpt(void* object, int32_t option, void* out, int32_t length) {
    ZeltSession* session = Session(object);
    if (option == ZELT_OPT_STAT) {
        // The record is written whole, so a shorter buffer is refused.
        if (!out || length < static_cast<int32_t>(sizeof(TransferStat))) return ZELT_E_BAD_ARG;
        FillStat(session, static_cast<TransferStat*>(out));
        return VRIP_SUCCESS;
    }
    if (option == ZELT_OPT_BLOCK_SIZE) {
        if (!out) return ZELT_E_BAD_ARG;
        *static_cast<int32_t*>(out) = session->blockSize;
        return VRIP_SUCCESS;
    }
    if (option == ZELT_OPT_DELIVERY) {
        if (!out || length < static_cast<int32_t>(sizeof(ZeltDelivery))) return ZELT_E_BAD_ARG;
        ReadDelivery(session, static_cast<ZeltDelivery*>(out));
        return VRIP_SUCCESS;
    }
    return ZELT_E_NOT_FOUND;
}

// Ends the transfer as a failure with ZELT_E_STOPPED as its code. Loops that poll SessionClosed,
// such as those of the handshake and of _zelt_wait, notice it on their next turn.
int32_t _zelt_stopFile(void* object) {
    FailSession(Session(object), ZELT_E_STOPPED);
    ZLOG_DEBUG("Stop upload/download file\n");
    return VRIP_SUCCESS;
}

int32_t _zelt_getName(void* object, char* buffer, int32_t size) {
    if (!buffer || size < 1) return ZELT_E_BAD_ARG;
    std::strncpy(buffer, Session(object)->name, static_cast<size_t>(size));
    return VRIP_SUCCESS;
}

int32_t _zelt_getLastError(void* object) {
    return Session(object)->error.load();
}

int32_t _zelt_wait(void* object) {
    ZeltSession* session = Session(object);
    std::unique_lock<std::mutex> lock(session->endLock);
    // The state is re-read every 100 ms: a stop or close ends the wait without an event.
    while (session->endEvent.load() == ZELT_END_OPEN && !SessionClosed(session)) {
        session->endCondition.wait_for(lock, std::chrono::milliseconds(kLoopWaitMs));
    }
    // The session closed without an end event, so the outcome is derived from `finished`. It is
    // stored as well, so later waits return the same answer without waiting.
    if (session->endEvent.load() == ZELT_END_OPEN) {
        session->endEvent.store(session->finished.load(std::memory_order_acquire)
                                    ? ZELT_END_FINISHED
                                    : ZELT_END_FAILED);
    }
    return session->endEvent.load();
}

int32_t _zelt_registNotifier(void* object, ZeltNotifier notifier, void* user) {
    ZeltSession* session = Session(object);
    session->notifier = notifier;
    session->notifierUser = user;
    return VRIP_SUCCESS;
}

}  // namespace

// Entries are matched by position, so their order must follow the fields of ZeltBackendOps. The
// two null entries are operations this backend does not provide.
const ZeltBackendOps v2_impl = {
    _zelt_open,   _zelt_close,          _zelt_setCallbacks, nullptr,       nullptr,
    _zelt_bind,   _zelt_listen,         _zelt_accept,       _zelt_putFile, _zelt_getFile,
    _zelt_setOpt, _zelt_getOpt,         _zelt_stopFile,     _zelt_getName, _zelt_getLastError,
    _zelt_wait,   _zelt_registNotifier,
};

void v2_backend_init() {
    zelt_backend_register(ZELT_BACKEND_UDP, &v2_impl);
}

namespace {

int32_t PeerPort(void* object) {
    const int socket = Session(object)->socket;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // The port is asked of the system, so a bind to port 0 yields the one actually chosen. 0
    // stands for no socket or a failed query.
    if (socket < 0 || getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return 0;
    return ntohs(bound.sin_port);
}

// The handshake thread puts each child it lets in into the backlog and signals; an accept
// takes it from there at once.
void* PeerAccept(void* object, int32_t waitMs) {
    ZeltSession* session = Session(object);
    if (session->role != ZELT_ROLE_SERVER || SessionState(session) != ZELT_STATE_LISTENING) {
        return nullptr;
    }
    {
        std::unique_lock<std::mutex> lock(session->listLock);
        // Returns at once when a child is already waiting, and a waitMs of zero or less makes this
        // a plain poll.
        session->backlogCondition.wait_for(lock, std::chrono::milliseconds(waitMs > 0 ? waitMs : 0),
                                           [session] { return !session->backlog.empty(); });
    }
    // Called after the block above has released listLock, because _zelt_accept locks it again and
    // would otherwise deadlock. If the backlog is empty by then, the result is null.
    return _zelt_accept(object);
}

int32_t PeerReceives(void* object) {
    const ZeltSession* session = Session(object);
    // Only a session the server made for a client's transfer has a direction to report; others get
    // the error code, so a caller must tell three results apart.
    if (!session->child) return ZELT_E_BAD_ARG;
    return session->direction == 1 ? 1 : 0;  // 1: the client sends
}

int64_t PeerSize(void* object) {
    const ZeltSession* session = Session(object);
    // The error code shares the return value with the size, so a caller has to test for it before
    // using the number.
    return session->child ? session->fileSize : int64_t{ZELT_E_BAD_ARG};
}

void* PeerFileUser(void* object) {
    return Session(object)->callbacks.user;
}

const ZeltPeerOps kPeerOps = {PeerPort, PeerAccept, PeerReceives, PeerSize, PeerFileUser};

}  // namespace

// The table's address identifies the backend. Other backends get null, because the peer functions
// cast their object to a ZeltSession and must not be given anything else.
const ZeltPeerOps* v2_peer_ops(const ZeltBackendOps* ops) {
    return ops == &v2_impl ? &kPeerOps : nullptr;
}
