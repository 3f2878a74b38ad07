#include "ProtocolPeer.h"

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "SegmentCallbacks.h"
#include "TransferAdmission.h"
#include "zelt/zelt_peer.h"

namespace devserver {

namespace {

// UDP children alive at once, handshaking or transferring; more are answered "busy".
constexpr int32_t kMaxTransfers = 64;
constexpr int32_t kTransferFinished = 1;  // zelt_wait: 1 finished, 2 otherwise
constexpr int kNameBytes = 1024;
// How long one accept waits for a transfer; briefly, so that a stop is quick.
constexpr int32_t kAcceptWaitMs = 20;

std::string NameOf(ZeltHandle* handle) {
    char name[kNameBytes] = {};
    if (zelt_getName(handle, name, kNameBytes - 1) != VRIP_SUCCESS) return std::string();
    return name;
}

const char* LabelOf(int32_t backend) {
    return backend == ZELT_BACKEND_WS ? "WebSocket" : "UDP";
}

}  // namespace

ProtocolPeer::ProtocolPeer(SegmentStore& store, int32_t backend)
    : store_(store),
      backend_(backend),
      // The UDP receiver says itself when a segment is whole (Received).
      access_{&store, backend != ZELT_BACKEND_UDP},
      label_(LabelOf(backend)),
      callbacks_(SegmentCallbacks(&access_)) {}

ProtocolPeer::~ProtocolPeer() {
    Stop();
}

void ProtocolPeer::Start(const std::string& host, int port) {
    zelt_global_init();
    server_ = zelt_open(ZELT_ROLE_SERVER, backend_);
    if (!server_) throw std::runtime_error(std::string("cannot open the ") + label_ + " peer");
    const ZeltAuthCallback authenticate = Authenticate;
    // No idle waits on the server's side either: a download's first block goes out as its
    // handshake is answered, and an upload's completion is acknowledged at the next timer
    // step rather than at the next round.
    const int32_t prompt = 1;
    // The UDP receiver says when a segment is whole, before its client hears it.
    if ((backend_ == ZELT_BACKEND_UDP &&
         (zelt_registNotifier(server_, Received, &store_) != VRIP_SUCCESS ||
          zelt_setOpt(server_, ZELT_OPT_PROMPT, &prompt, sizeof prompt) != VRIP_SUCCESS)) ||
        zelt_setCallbacks(server_, &callbacks_) != VRIP_SUCCESS ||
        zelt_setOpt(server_, ZELT_OPT_AUTH_CALLBACK, reinterpret_cast<const void*>(authenticate),
                    sizeof authenticate) != VRIP_SUCCESS ||
        zelt_bind(server_, host.c_str(), static_cast<uint16_t>(port)) != VRIP_SUCCESS ||
        zelt_listen(server_, kMaxTransfers) != VRIP_SUCCESS) {
        zelt_close(server_);
        server_ = nullptr;
        throw std::runtime_error(std::string("cannot listen for ") + label_ + " transfers on " +
                                 host + ":" + std::to_string(port));
    }
    port_ = zelt_peer_port(server_);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

void ProtocolPeer::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    std::list<Transfer> all;
    {
        // A stop ends each wait; the transfer's own thread then closes it.
        std::lock_guard<std::mutex> lock(mutex_);
        for (Transfer& transfer : transfers_) {
            if (transfer.handle) zelt_stopPutFile(transfer.handle);
        }
        all.swap(transfers_);
    }
    for (Transfer& transfer : all) transfer.thread.join();
    // Only now: closing a WebSocket server frees the transfers it still holds.
    if (server_) zelt_close(server_);
    server_ = nullptr;
}

int32_t ProtocolPeer::Authenticate(ZeltHandle* handle, const uint8_t* data, int32_t length) {
    SegmentStore& store = *static_cast<SegmentAccess*>(zelt_peer_file_user(handle))->store;
    const Admission admission =
        AdmitTransfer(store, NameOf(handle), data, length > 0 ? static_cast<size_t>(length) : 0);
    if (admission.result != VRIP_SUCCESS) return admission.result;
    return zelt_setOpt(handle, ZELT_OPT_ENCRYPTION, &admission.encryptionType,
                       sizeof admission.encryptionType);
}

int32_t ProtocolPeer::Received(void*, int32_t event, void* data, void* user) {
    if (event != ZELT_EVENT_RECEIVED || !data) return 0;
    SegmentStore& store = *static_cast<SegmentStore*>(user);
    std::optional<TransferTarget> target = store.Resolve(static_cast<const char*>(data));
    if (target && !target->resumeFile) store.MarkUploaded(target->segment);
    return 0;
}

void ProtocolPeer::AcceptLoop() {
    for (;;) {
        ReapEnded();
        ZeltHandle* handle = zelt_peer_accept(server_, kAcceptWaitMs);
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            if (handle) zelt_close(handle);
            return;
        }
        if (!handle) continue;
        Transfer& transfer = transfers_.emplace_back();
        transfer.handle = handle;
        try {
            transfer.thread = std::thread([this, &transfer] { Serve(&transfer); });
        } catch (const std::system_error& error) {
            fprintf(stderr, "nrx-devserver: cannot serve a %s transfer: %s\n", label_,
                    error.what());
            transfers_.pop_back();
            zelt_close(handle);
        }
    }
}

void ProtocolPeer::Serve(Transfer* transfer) {
    ZeltHandle* handle = transfer->handle;  // set before this thread started
    const int32_t end = zelt_wait(handle);
    const std::string name = NameOf(handle);
    if (end == kTransferFinished) {
        // A resumed WebSocket upload never covers its segment through one file handle; a
        // UDP upload was recorded when its receiver said it was whole (and recording it
        // again here would undo the file's digest check when that took it back).
        if (backend_ == ZELT_BACKEND_WS && zelt_peer_receives(handle) == 1) Complete(handle, name);
    } else {
        fprintf(stderr, "nrx-devserver: %s transfer of %s ended unfinished: %d\n", label_,
                name.c_str(), zelt_getLastError(handle));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        transfer->handle = nullptr;
    }
    zelt_close(handle);
    std::lock_guard<std::mutex> lock(mutex_);
    transfer->ended = true;
}

void ProtocolPeer::Complete(ZeltHandle* handle, const std::string& name) {
    std::optional<TransferTarget> target = store_.Resolve(name);
    if (!target || target->resumeFile) return;
    // A client that announced a shorter segment has not sent all of it.
    TransferStat stat{};
    if (zelt_getOpt(handle, ZELT_OPT_STAT, &stat, sizeof stat) != VRIP_SUCCESS ||
        stat.bytesDone != target->segment.size) {
        fprintf(stderr, "nrx-devserver: %s upload of %s ended with %lld of %lld bytes\n", label_,
                name.c_str(), static_cast<long long>(stat.bytesDone),
                static_cast<long long>(target->segment.size));
        return;
    }
    store_.MarkUploaded(target->segment);
}

void ProtocolPeer::ReapEnded() {
    std::list<Transfer> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = transfers_.begin(); it != transfers_.end();) {
            auto next = std::next(it);
            if (it->ended) ended.splice(ended.end(), transfers_, it);
            it = next;
        }
    }
    for (Transfer& transfer : ended) transfer.thread.join();
}

}  // namespace devserver
