/*
 * Forwards the calls a host of server peers needs to the built-in backend behind a handle. The
 * peer operations are looked up from the handle's table on each call, so a handle with a table the
 * program registered itself gets an error or null.
 */
#include "zelt/zelt_peer.h"

#include "front/zelt_backends.h"

namespace {

// The host-peer calls of the handle's backend, or null when it has none.
const ZeltPeerOps* peer_ops_of(const ZeltHandle* handle) {
    // The object is checked as well, so the slots are not called with a null one.
    return handle && handle->object ? zelt_builtin_peer_ops(handle->ops) : nullptr;
}

}  // namespace

int32_t zelt_peer_port(const ZeltHandle* server) {
    const ZeltPeerOps* ops = peer_ops_of(server);
    if (!ops) return ZELT_E_BAD_ARG;
    const int32_t port = ops->port(server->object);
    // A negative answer from the backend becomes 0, so a negative result here means only that the
    // handle has no peer operations.
    return port > 0 ? port : 0;
}

ZeltHandle* zelt_peer_accept(ZeltHandle* server, int32_t waitMs) {
    const ZeltPeerOps* ops = peer_ops_of(server);
    if (!ops) return nullptr;
    void* object = ops->accept(server->object, waitMs);
    return object ? zelt_wrap_accepted(server, object) : nullptr;
}

int32_t zelt_peer_receives(const ZeltHandle* transfer) {
    const ZeltPeerOps* ops = peer_ops_of(transfer);
    return ops ? ops->receives(transfer->object) : ZELT_E_BAD_ARG;
}

int64_t zelt_peer_size(const ZeltHandle* transfer) {
    const ZeltPeerOps* ops = peer_ops_of(transfer);
    // The braces widen the code to 64 bits, giving both arms one type.
    return ops ? ops->size(transfer->object) : int64_t{ZELT_E_BAD_ARG};
}

void* zelt_peer_file_user(const ZeltHandle* handle) {
    const ZeltPeerOps* ops = peer_ops_of(handle);
    return ops ? ops->fileUser(handle->object) : nullptr;
}

int32_t zelt_peer_refusal(int32_t status) {
    switch (status) {
        case ZELT_STATUS_ACCEPTED:
            return VRIP_SUCCESS;
        case ZELT_STATUS_NOT_FOUND:
            return ZELT_E_NOT_FOUND;
        case ZELT_STATUS_FILE_ACCESS:
            return ZELT_E_FILE_ACCESS;
        case ZELT_STATUS_BUSY:
            return ZELT_E_BUSY;
        case ZELT_STATUS_AUTH:
            return ZELT_E_AUTH_DENIED;
        default:
            // A status not listed counts as a failed handshake, which zelt_error_is_final treats
            // as final.
            return ZELT_E_HANDSHAKE;
    }
}
