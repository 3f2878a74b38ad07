#include "PeerBackends.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "v2_backend/v2_backend.h"
#include "v2_backend/v2_session.h"
#include "ws_backend/ws_backend.h"
#include "ws_backend/ws_client.h"
#include "ws_backend/ws_server.h"
#include "zelt/zelt_peer.h"

namespace devserver {

namespace {

// A UDP child gets no data until it is accepted, so new ones are looked for often.
constexpr auto kUdpAcceptPoll = std::chrono::milliseconds(2);
// The WebSocket accept waits on the server's condition; briefly, so that a stop is quick.
constexpr int64_t kWsAcceptWaitUs = 20000;

const ZeltSession* UdpSessionOf(ZeltHandle* handle) {
    return static_cast<const ZeltSession*>(handle->object);
}

int UdpBoundPort(ZeltHandle* server) {
    const int32_t port = zelt_peer_port(server);
    return port > 0 ? port : 0;
}

ZeltHandle* UdpAccept(ZeltHandle* server) {
    ZeltHandle* transfer = zelt_accept(server);
    if (!transfer) std::this_thread::sleep_for(kUdpAcceptPoll);
    return transfer;
}

bool UdpReceives(ZeltHandle* transfer) {
    return UdpSessionOf(transfer)->direction == 1;  // 1: the client sends
}

int WsBoundPort(ZeltHandle* server) {
    const int32_t port = zelt_peer_port(server);
    return port > 0 ? port : 0;
}

// zelt_accept would wait up to a second; the same take with a short wait, wrapped in a
// handle as zelt_accept makes it (zelt_close frees it).
ZeltHandle* WsAccept(ZeltHandle* server) {
    ws_server* sv = handle_to_server(static_cast<ws_handle*>(server->object));
    ws_client* client = sv ? server_accept(sv, kWsAcceptWaitUs) : nullptr;
    if (!client) return nullptr;
    auto* transfer = static_cast<ZeltHandle*>(std::calloc(1, sizeof(ZeltHandle)));
    if (!transfer) {
        client_close(client);
        client_free(client);
        return nullptr;
    }
    zelt_backend_set(transfer, client_handle(client), ZELT_BACKEND_WS);
    return transfer;
}

bool WsReceives(ZeltHandle* transfer) {
    const ws_client* client = handle_to_client(static_cast<ws_handle*>(transfer->object));
    return client && client->method == WS_METHOD_GET;  // this side's method, not the client's
}

}  // namespace

const PeerBackend& UdpPeerBackend() {
    static const PeerBackend backend{ZELT_BACKEND_UDP, "UDP", UdpBoundPort, UdpAccept, UdpReceives};
    return backend;
}

const PeerBackend& WsPeerBackend() {
    static const PeerBackend backend{ZELT_BACKEND_WS, "WebSocket", WsBoundPort, WsAccept,
                                     WsReceives};
    return backend;
}

void* AuthHandleFileUser(ZeltHandle* handle) {
    if (zelt_get_backend(handle) == ZELT_BACKEND_WS) {
        return static_cast<const ws_handle*>(handle->object)->callbacks.user;
    }
    return UdpSessionOf(handle)->callbacks.user;
}

}  // namespace devserver
