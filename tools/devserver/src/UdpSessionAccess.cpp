/*
 * Reads the UDP backend's own session struct through the handle, so handles must come from that
 * backend and the struct layout must match the one it was built with.
 */
#include "UdpSessionAccess.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "v2_backend/v2_session.h"

namespace devserver {

namespace {

const ZeltSession* SessionOf(ZeltHandle* handle) {
    return static_cast<const ZeltSession*>(handle->object);
}

}  // namespace

uint16_t UdpListenerPort(ZeltHandle* listener) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    const int socket = SessionOf(listener)->socket;
    // A failed lookup gives 0, as a missing socket does.
    if (socket < 0 || getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return 0;
    }
    return ntohs(bound.sin_port);
}

void* UdpFileUser(ZeltHandle* session) {
    return SessionOf(session)->callbacks.user;
}

bool UdpChildReceives(ZeltHandle* child) {
    // Direction 1: the client sends.
    return SessionOf(child)->direction == 1;
}

}  // namespace devserver
