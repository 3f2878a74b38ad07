/*
 * Takes UDP segment transfers from handshake to end. The accepting thread polls the listener and
 * gives each child a thread of its own in Serve, which waits for the end, marks a finished upload
 * in the store and closes the child. Authentication runs earlier, in a static callback that finds
 * the store through the session. mutex_ guards the transfer list, each entry's ended flag and
 * stopping_. Threads of transfers are joined without that mutex, because Serve needs it for its
 * last step.
 */
#include "UdpPeer.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "SegmentCallbacks.h"
#include "TransferAdmission.h"
#include "UdpSessionAccess.h"

namespace devserver {

namespace {

// Children alive at once, handshaking or transferring; more are answered "busy".
constexpr int32_t kMaxTransfers = 64;
// A handshaken child gets no data until it is accepted, so new ones are looked for often.
constexpr auto kAcceptPoll = std::chrono::milliseconds(2);
constexpr int32_t kTransferFinished = 1;  // zelt_wait: 1 finished, 2 otherwise
constexpr int kNameBytes = 256;

// Returns an empty string when the lookup fails. The call is told of 255 of the 256 zeroed bytes,
// so the last one stays a terminator.
std::string NameOf(ZeltHandle* handle) {
    char name[kNameBytes] = {};
    if (zelt_getName(handle, name, kNameBytes - 1) != VRIP_SUCCESS) return std::string();
    return name;
}

}  // namespace

UdpPeer::UdpPeer(SegmentStore& store) : store_(store), callbacks_(SegmentCallbacks(&store)) {}

UdpPeer::~UdpPeer() {
    Stop();
}

void UdpPeer::Start(const std::string& host, int port) {
    zelt_global_init();
    listener_ = zelt_open(ZELT_ROLE_SERVER, ZELT_BACKEND_UDP);
    if (!listener_) throw std::runtime_error("cannot open the UDP peer");
    // The option takes the function pointer itself as its value. This typed local lets the
    // compiler check the signature, which the reinterpret_cast below would not.
    const ZeltAuthCallback authenticate = Authenticate;
    // The callbacks and the authentication hook are set before bind and listen, so no handshake
    // can arrive without them. The first failure skips the remaining calls.
    if (zelt_setCallbacks(listener_, &callbacks_) != VRIP_SUCCESS ||
        zelt_setOpt(listener_, ZELT_OPT_AUTH_CALLBACK, reinterpret_cast<const void*>(authenticate),
                    sizeof authenticate) != VRIP_SUCCESS ||
        zelt_bind(listener_, host.c_str(), static_cast<uint16_t>(port)) != VRIP_SUCCESS ||
        zelt_listen(listener_, kMaxTransfers) != VRIP_SUCCESS) {
        zelt_close(listener_);
        listener_ = nullptr;
        throw std::runtime_error("cannot listen for UDP transfers on " + host + ":" +
                                 std::to_string(port));
    }
    // Read back from the socket, because with port 0 the system picks the number.
    port_ = UdpListenerPort(listener_);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

void UdpPeer::Stop() {
    {
        // Set under the mutex, so the accept loop cannot miss the signal between testing the flag
        // and going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    // Once this thread is gone nobody adds or reaps transfers, so the list taken below is final.
    if (acceptThread_.joinable()) acceptThread_.join();
    // Closing the listener ends its children, so every waiting thread returns.
    if (listener_) zelt_close(listener_);
    listener_ = nullptr;
    std::list<Transfer> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping moves no elements, so the Transfer pointers held by running Serve threads stay
        // valid, and the joins can happen without the mutex.
        all.swap(transfers_);
    }
    for (Transfer& transfer : all) transfer.thread.join();
}

// The callback gets no pointer to the peer, so the store comes from the user value of the child's
// callback table. A length below zero counts as no authentication bytes.
int32_t UdpPeer::Authenticate(ZeltHandle* child, const uint8_t* data, int32_t length) {
    SegmentStore& store = *static_cast<SegmentStore*>(UdpFileUser(child));
    const Admission admission =
        AdmitTransfer(store, NameOf(child), data, length > 0 ? static_cast<size_t>(length) : 0);
    if (admission.result != VRIP_SUCCESS) return admission.result;
    // The cipher is the one recorded for the segment. If it cannot be set, that error becomes the
    // answer to the handshake.
    return zelt_setOpt(child, ZELT_OPT_ENCRYPTION, &admission.encryptionType,
                       sizeof admission.encryptionType);
}

void UdpPeer::AcceptLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // ReapEnded locks the same non-recursive mutex, so it must be free here.
        lock.unlock();
        ReapEnded();
        ZeltHandle* child = zelt_accept(listener_);
        lock.lock();
        if (!child) {
            // Only an empty poll sleeps; after a child is accepted the loop polls again at once,
            // so a burst is taken without pauses.
            stopSignal_.wait_for(lock, kAcceptPoll, [this] { return stopping_; });
            continue;
        }
        // A list keeps the entry's address stable while others come and go. The mutex is held
        // until the thread is stored, so Serve cannot set ended on an entry whose thread is not
        // yet there to join.
        Transfer& transfer = transfers_.emplace_back();
        try {
            transfer.thread = std::thread([this, child, &transfer] { Serve(child, &transfer); });
        } catch (const std::system_error& error) {
            fprintf(stderr, "nrx-devserver: cannot serve a UDP transfer: %s\n", error.what());
            transfers_.pop_back();
            zelt_close(child);
        }
    }
}

void UdpPeer::Serve(ZeltHandle* child, Transfer* transfer) {
    const int32_t end = zelt_wait(child);
    // Read before zelt_close, which ends the use of the handle.
    const std::string name = NameOf(child);
    if (end == kTransferFinished) {
        // Looked up at the end of the transfer: a segment that no longer resolves is not marked,
        // and a finished download changes nothing.
        std::optional<TransferTarget> target = store_.Resolve(name);
        if (UdpChildReceives(child) && target && !target->resumeFile) {
            store_.MarkUploaded(target->segment);
        }
    } else {
        fprintf(stderr, "nrx-devserver: UDP transfer of %s ended unfinished: %d\n", name.c_str(),
                zelt_getLastError(child));
    }
    zelt_close(child);
    // This must stay the last use of transfer, since ReapEnded may destroy the entry once the flag
    // is set and the mutex released.
    std::lock_guard<std::mutex> lock(mutex_);
    transfer->ended = true;
}

void UdpPeer::ReapEnded() {
    std::list<Transfer> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = transfers_.begin(); it != transfers_.end();) {
            // Taken before the splice, after which the iterator walks the other list.
            auto next = std::next(it);
            if (it->ended) ended.splice(ended.end(), transfers_, it);
            it = next;
        }
    }
    for (Transfer& transfer : ended) transfer.thread.join();
}

}  // namespace devserver
