#include "v2_backend/v2_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "blocks/bitmap.h"
#include "blocks/rbm_file.h"
#include "front/transfer_name.h"
#include "front/zelt_log.h"
#include "v2_backend/iobuffer.h"
#include "v2_backend/mapped_memory.h"
#include "v2_backend/v2_control.h"
#include "v2_backend/v2_datagrams.h"
#include "v2_backend/v2_handshake.h"
#include "v2_backend/v2_handshake_queue.h"
#include "v2_backend/v2_lists.h"
#include "v2_backend/v2_receiver.h"
#include "v2_backend/v2_sender.h"
#include "v2_backend/v2_session.h"
#include "v2_backend/v2_shutdown.h"
#include "zelt/zelt.h"
#include "zelt/zelt_peer.h"
#include "zsys/ossocket.h"

namespace {

constexpr int kListenDrainMax = 256;
// How long a new receiving session waits for an earlier one of the same file to end.
constexpr int kReceiverHandOverMs = 5000;
constexpr int kHandOverPollMs = 2;

ZeltSession* FindSession(const std::unordered_map<uint32_t, ZeltSession*>& list, uint32_t id) {
    auto it = list.find(id);
    return it == list.end() ? nullptr : it->second;
}

ZeltSession* FindInBacklog(const ZeltSession* listener, uint32_t id) {
    for (ZeltSession* child : listener->backlog) {
        if (child->id == id) return child;
    }
    return nullptr;
}

void SendTo(const ZeltSession* listener, const void* data, size_t length, const sockaddr_in& to) {
    sendto(listener->socket, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void SendHandshakeAnswer(ZeltSession* listener, ZeltSession* child, const uint8_t* request,
                         int32_t result, const sockaddr_in& to) {
    uint8_t answer[kVripHeaderSize + kHandshakeAnswerLimit];
    std::memcpy(answer, request, kVripHeaderSize);
    const int body = GenerateHandshake(child, answer + kVripHeaderSize, kHandshakeAnswerLimit,
                                       LocalErrToRemote(result));
    SendTo(listener, answer, kVripHeaderSize + body, to);
}

// The request comes back as it was, with the status byte of its body set.
void EchoWithStatus(ZeltSession* listener, const uint8_t* request, int length, uint8_t status,
                    const sockaddr_in& to) {
    if (length <= kHandshakeStatusOffset) return;
    uint8_t answer[kMaxDatagram];
    std::memcpy(answer, request, length);
    answer[kHandshakeStatusOffset] = status;
    SendTo(listener, answer, length, to);
}

ZeltSession* MakeChild(ZeltSession* listener, uint32_t id) {
    ZeltSession* child = CreateSession(ZELT_ROLE_SERVER);
    if (!child) return nullptr;
    child->id = id;
    child->child = true;
    child->parent = listener;
    child->callbacks = listener->callbacks;
    child->encryptionType = listener->encryptionType;
    child->blockSize = listener->blockSize;
    child->maxRate.store(listener->maxRate.load());
    child->notifier = listener->notifier;
    child->notifierUser = listener->notifierUser;
    child->authCallback = listener->authCallback;
    child->state.store(ZELT_STATE_HANDSHAKING);
    return child;
}

void HandleHandshake(ZeltSession* listener, const uint8_t* packet, int length,
                     const sockaddr_in& from) {
    const uint32_t id = PacketSessionId(packet);
    {
        std::lock_guard<std::mutex> guard(listener->listLock);
        ZeltSession* child = FindSession(listener->accepted, id);
        if (!child) child = FindInBacklog(listener, id);
        if (child) {
            const int32_t result = zeltProcHandshake(child, packet, length, from);
            SendHandshakeAnswer(listener, child, packet, result, from);
            return;
        }
        if (GetSessionConcurrent(listener) >= listener->maxSessions) {
            EchoWithStatus(listener, packet, length, ZELT_STATUS_BUSY, from);
            return;
        }
    }
    ZeltSession* child = MakeChild(listener, id);
    if (!child) {
        EchoWithStatus(listener, packet, length, LocalErrToRemote(ZELT_E_NO_MEMORY), from);
        return;
    }
    // The authentication callback may take its time: no lock is held for a new child.
    const int32_t result = zeltProcHandshake(child, packet, length, from);
    if (result == VRIP_SUCCESS) {
        std::lock_guard<std::mutex> guard(listener->listLock);
        listener->backlog.push_back(child);
        listener->backlogCondition.notify_all();
        ZLOG_DEBUG("Add sess 0x%p [0x%x] to backlog list\n", static_cast<void*>(child), id);
    }
    SendHandshakeAnswer(listener, child, packet, result, from);
    if (result != VRIP_SUCCESS) {
        SessionShutdown(child);
        SessionRelease(child);
    }
}

// A data packet for an accepted child; the caller holds the list lock.
void HandleData(ZeltSession* child, DataHeader* block, uint8_t* payload, const sockaddr_in& from) {
    const int c = block->channelHigh;
    if (child->stats[c].active.load() != ZELT_STAT_ACTIVE) {
        ZLOG_INFO("RST: 0x%x , 0x%x , state : %d:%d\n", block->sessionId, child->id,
                  SessionState(child), child->stats[c].active.load());
        AnswerWithRst(child, from);
        return;
    }
    // Only the address that completed the channel's handshake may feed it.
    if (!IsChannelPeer(child, c, from)) return;
    block->arrivalTime = SessionClock(child);
    AdvanceSessionState(child, ZELT_STATE_NEW, ZELT_STATE_TRANSFERRING);
    AdvanceSessionState(child, ZELT_STATE_HANDSHAKING, ZELT_STATE_TRANSFERRING);
    if (child->finished.load(std::memory_order_acquire)) {
        AnswerWithFinishedAck(child, from);
    } else if (SessionClosed(child)) {
        // A receiver that stopped short resets its sender rather than claim the file.
        AnswerWithRst(child, from);
    } else if (child->direction == 1 && DataBlockFits(child, block)) {
        zelt_processPacket(child, block, payload);
    }
}

// A receiver that holds the whole file repeats its finished acknowledgement until the
// sender's end (a FIN) reaches it. A sending child answers each one with a FIN while it is
// listed, and it leaves the list as soon as its handle is closed after its transfer: a FIN
// lost then (to a receiving socket that overflowed) would leave the receiver waiting out
// its keep-alive, seconds with the file complete. So a finished acknowledgement of a
// session no longer held is answered with the FIN too.
void AnswerFinishedReceiver(const ZeltSession* listener, const uint8_t* packet, size_t length,
                            const sockaddr_in& from) {
    AckView view;
    if (DecodeAck(packet, static_cast<int>(length), &view) != VRIP_SUCCESS || !view.hasBitmap ||
        !view.bitmap.finished) {
        return;
    }
    uint8_t fin[kFinSize];
    if (EncodeFin(fin, sizeof fin, PacketSessionId(packet)) == kFinSize)
        SendTo(listener, fin, sizeof fin, from);
}

// Data, acknowledgements and ends are handled at once; handshakes go to their own thread.
void TakeDatagram(ZeltSession* listener, HandshakeQueue* handshakes, uint8_t* packet, size_t length,
                  const sockaddr_in& from) {
    if (!PacketIsVersion2(packet, length) || length > static_cast<size_t>(kMaxDatagram)) {
        ZLOG_INFO("Invalid packet \n");
        return;
    }
    const uint32_t id = PacketSessionId(packet);
    switch (PacketType(packet)) {
        case ZELT_PKT_DATA: {
            DataHeader block;
            if (ParseDataHeader(packet, length, &block) != VRIP_SUCCESS) return;
            std::lock_guard<std::mutex> guard(listener->listLock);
            ZeltSession* child = FindSession(listener->accepted, id);
            if (!child) {
                ZLOG_INFO("Invalid sessid 0x%x \n", id);
                return;
            }
            HandleData(child, &block, packet + kVripHeaderSize, from);
            return;
        }
        case ZELT_PKT_HANDSHAKE:
            if (!handshakes->Push(packet, length, from)) ZLOG_INFO("Handshake queue full\n");
            return;
        case ZELT_PKT_ACK: {
            std::lock_guard<std::mutex> guard(listener->listLock);
            ZeltSession* child = FindSession(listener->accepted, id);
            if (!child && !FindInBacklog(listener, id)) {
                AnswerFinishedReceiver(listener, packet, length, from);
                return;
            }
            if (!child || child->direction != 0 || !IsAnyChannelPeer(child, from)) return;
            if (processZeltAck(child, packet, static_cast<int>(length)) == ZELT_E_SEND) {
                SetSessionState(child, ZELT_STATE_CLOSED);
            }
            if (child->finished.load(std::memory_order_acquire)) SendFinToPeers(child);
            return;
        }
        case ZELT_PKT_FIN: {
            ZLOG_DEBUG("===CONNECTION CLOSED\n");
            std::lock_guard<std::mutex> guard(listener->listLock);
            ZeltSession* child = FindSession(listener->accepted, id);
            if (child && IsAnyChannelPeer(child, from)) {
                ZLOG_DEBUG("Close session 0x%x : parent: 0x%x\n", child->id, listener->id);
                FailSession(child, ZELT_E_STOPPED);
            } else {
                ZLOG_DEBUG("Close a waiting session  0x%x\n", id);
            }
            return;
        }
        default:
            return;
    }
}

// Stops every other child still receiving the same file and answers once each of them
// has written out what it took and saved its resume file; ZELT_E_BUSY when that takes
// longer than kReceiverHandOverMs. A client restarted within the keep-alive of its old
// session (a killed client, a lost peer) would otherwise have two sessions writing one
// file, the old one flushing over what the new one wrote. Runs on the handshake thread
// without the list lock, which the ending children take to quiesce their writers.
int32_t EndEarlierReceivers(ZeltSession* child) {
    ZeltSession* listener = child->parent;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReceiverHandOverMs);
    for (;;) {
        bool ending = false;
        {
            std::lock_guard<std::mutex> guard(listener->listLock);
            const auto stop = [&](ZeltSession* other) {
                // The end event alone does not say the writes are over: a waiter
                // sets it as soon as the session is closed.
                if (other == child || !other->configured || other->direction != 1 ||
                    other->receiverDone.load() || std::strcmp(other->name, child->name) != 0) {
                    return;
                }
                FailSession(other, ZELT_E_STOPPED);
                ending = true;
            };
            for (const auto& entry : listener->accepted) stop(entry.second);
            for (ZeltSession* other : listener->backlog) stop(other);
        }
        if (!ending) return VRIP_SUCCESS;
        if (std::chrono::steady_clock::now() >= deadline) return ZELT_E_BUSY;
        std::this_thread::sleep_for(std::chrono::milliseconds(kHandOverPollMs));
    }
}

// The client sends: the child receives into the named file, resuming from its resume
// file when that matches the transfer. An earlier session of the same file ends first, so
// that the resume file read here is the one it left.
int32_t SetUpReceiving(ZeltSession* child) {
    const ZeltIOCallbacks& io = child->callbacks;
    if (const int32_t rc = EndEarlierReceivers(child)) return rc;
    if (io.create && io.create(child->name, child->fileSize, ZELT_FILE_DATA_READ, io.user) < 0) {
        return ZELT_E_FILE_ACCESS;
    }
    child->ioBuffer =
        CreateIOBuffer(child->name, IOBUF_WRITE, WriteBufferSize(child), &io, child->fileSize);
    if (!child->ioBuffer) return ZELT_E_FILE_ACCESS;
    BitmapList* list = LoadRBMFile(&io, child->name);
    if (list && !BitmapListMatches(list, child->fileSize, child->blockSize)) {
        DestroyBitmapList(list);
        list = nullptr;
    }
    if (AdoptReceivingList(child, list) != VRIP_SUCCESS) return ZELT_E_NO_MEMORY;
    if (SessionCreateCipher(child, false) != VRIP_SUCCESS) return ZELT_E_NO_MEMORY;
    child->state.store(ZELT_STATE_NEW);
    return VRIP_SUCCESS;
}

// The client receives: the child sends the named file, skipping what the client's
// resume bitmap says it holds.
int32_t SetUpSending(ZeltSession* child, const HandshakeBody& request) {
    const ZeltIOCallbacks& io = child->callbacks;
    if (!io.stat) return ZELT_E_BAD_ARG;
    int64_t size = 0;
    if (io.stat(child->name, ZELT_FILE_DATA_READ, &size, io.user) < 0) return ZELT_E_NOT_FOUND;
    child->fileSize = size;
    BitmapList* list = MakeSendingList(size, child->blockSize, request);
    if (!list) return ZELT_E_NO_MEMORY;
    child->bitmap.store(list);
    if (SessionCreateCipher(child, true) != VRIP_SUCCESS) return ZELT_E_NO_MEMORY;
    return VRIP_SUCCESS;
}

// Takes the transfer's facts from the child's first request, before it is authenticated,
// so that the authentication callback can read the name through the handle.
void AdoptRequest(ZeltSession* child, const HandshakeBody& request) {
    child->direction = request.direction;
    std::memcpy(child->name, request.name, request.nameLength + 1);
    child->fileSize = request.fileSize;
    child->blockSize = static_cast<int32_t>(request.blockSize);
    std::memcpy(child->authData, request.auth, request.authLength);
    child->authLength = request.authLength;
}

// Sets the authenticated transfer up. The key comes after the callback, which may have
// chosen the child's encryption type.
int32_t ConfigureChild(ZeltSession* child, const HandshakeBody& request) {
    child->configured = true;
    zelt_generate_encrypt_key(child->encryptionType, child->name, child->key, child->iv);
    return child->direction == 1 ? SetUpReceiving(child) : SetUpSending(child, request);
}

// A later request must be for the very transfer the first one fixed.
bool SameTransfer(const ZeltSession* child, const HandshakeBody& request) {
    return request.direction == child->direction && std::strcmp(request.name, child->name) == 0 &&
           request.blockSize == static_cast<uint32_t>(child->blockSize) &&
           (request.direction == 0 || request.fileSize == child->fileSize);
}

void SetUpChannel(ZeltSession* child, int c, const sockaddr_in& from) {
    ChannelStat& stat = child->stats[c];
    {
        std::lock_guard<std::mutex> guard(child->statsLock);
        stat.peer = from;
        stat.peerLength = sizeof from;
        stat.lastArrival = SessionClock(child);
    }
    // A sending child's late channel starts at the current rate like the others; a
    // receiving child asks no rate until its estimator has one.
    if (child->direction == 0)
        stat.sendRate.store(static_cast<uint32_t>(child->currentRate.load()));
    ActivateChannelStat(child, c);
    child->activeChannels.fetch_add(1);
}

int32_t StartRoutine(ZeltSession* child) {
    if (child->routineThread.joinable()) return VRIP_SUCCESS;
    try {
        if (child->direction == 1) {
            child->routineThread = std::thread(RecvTimer, child);
        } else {
            child->routineThread = std::thread([child] { SendFileRoutine(child); });
        }
    } catch (const std::system_error&) {
        return ZELT_E_NO_MEMORY;
    }
    return VRIP_SUCCESS;
}

}  // namespace

int32_t GetSessionConcurrent(const ZeltSession* listener) {
    return static_cast<int32_t>(listener->accepted.size() + listener->backlog.size());
}

int32_t zeltProcHandshake(ZeltSession* child, const uint8_t* packet, int length,
                          const sockaddr_in& from) {
    if (length <= kVripHeaderSize) {
        ZLOG_ERR("Invalid packet length : %d\n", length);
        return ZELT_E_HANDSHAKE;
    }
    const int c = HandshakeChannel(packet);
    // A repeated request or the client's confirmation; another address does not take
    // over a channel that is set up.
    if (child->stats[c].active.load() == ZELT_STAT_ACTIVE) {
        return IsChannelPeer(child, c, from) ? VRIP_SUCCESS : ZELT_E_HANDSHAKE;
    }
    HandshakeBody request;
    int32_t rc = ParseHandshake(packet + kVripHeaderSize, length - kVripHeaderSize, &request);
    if (rc != VRIP_SUCCESS) {
        ZLOG_ERR("Parse handshake error: %d \n", rc);
        return rc;
    }
    if (!transfer_name_confined(request.name)) return ZELT_E_BAD_ARG;
    if (child->configured && !SameTransfer(child, request)) return ZELT_E_HANDSHAKE;
    if (!child->configured) AdoptRequest(child, request);
    // Every channel's request is authenticated with its own authentication bytes.
    if (child->authCallback) {
        ZLOG_DEBUG("Authorize connecting request [CB addr: %p], size : %d \n",
                   reinterpret_cast<void*>(child->authCallback), request.authLength);
        ZeltHandle handle;
        zelt_backend_init(&handle);
        zelt_backend_set(&handle, child, ZELT_BACKEND_UDP);
        const int32_t verdict = child->authCallback(&handle, request.auth, request.authLength);
        if (verdict != 0) return zelt_auth_refusal(verdict);
    }
    if (!child->configured) {
        rc = ConfigureChild(child, request);
        if (rc != VRIP_SUCCESS) return rc;
    }
    SetUpChannel(child, c, from);
    return StartRoutine(child);
}

void ListenRoutine(ZeltSession* listener) {
    auto* batch = NewMapped<DatagramBatch>();
    HandshakeQueue handshakes;
    const bool started = batch && handshakes.Start([listener](const HandshakeRequest& r) {
        HandleHandshake(listener, r.packet.data(), static_cast<int>(r.packet.size()), r.from);
    });
    if (!started) {
        listener->error.store(ZELT_E_NO_MEMORY);
        DeleteMapped(batch);
        return;
    }
    while (!SessionClosed(listener)) {
        bool readable = false;
        const int32_t n = sock_wait_readable(&listener->socket, 1, kLoopWaitMs, &readable);
        if (n < 0) {
            listener->error.store(ZELT_E_SOCKET);
            ZLOG_ERR("Listen fd select err: %s\n", std::strerror(errno));
            break;
        }
        if (!readable) continue;
        const auto take = [&](int i) {
            TakeDatagram(listener, &handshakes, batch->datagrams[i], batch->lengths[i],
                         batch->from[i]);
        };
        if (batch->drain(listener->socket, true, kListenDrainMax, take) < 0) {
            listener->error.store(ZELT_E_SOCKET);
            ZLOG_ERR("Listen fd recv err: %s\n", std::strerror(errno));
            break;
        }
    }
    DeleteMapped(batch);
}

void RecvTimer(ZeltSession* child) {
    ZLOG_DEBUG("Enter timer [%d]\n", child->direction);
    while (!SessionClosed(child)) {
        SessionSleep(child, kLoopWaitMs);
        if (!SessionClosed(child)) zelt_checkTimers(child);
    }
    ZLOG_DEBUG("Exit timer %s \n", child->name);
    FinishReceiving(child);
    ZLOG_DEBUG("After event handler \n");
}
