#include "front/zelt_backends.h"

#include "v2_backend/v2_backend.h"
#include "ws_backend/ws_backend.h"

// Backends register themselves here as they are built; an index left empty
// answers ZELT_E_UNSUPPORTED for every call through it.
void zelt_register_builtin_backends() {
    v2_backend_init();
    ws_backend_init();
}

const ZeltPeerOps* zelt_builtin_peer_ops(const ZeltBackendOps* ops) {
    if (!ops) return nullptr;
    if (const ZeltPeerOps* peer = v2_peer_ops(ops)) return peer;
    return ws_peer_ops(ops);
}
