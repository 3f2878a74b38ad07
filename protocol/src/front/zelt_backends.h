// The backends this build carries; zelt_global_init registers each of them once.
#pragma once

#include "front/zelt_peer_ops.h"
#include "zelt/zelt.h"

void zelt_register_builtin_backends();
// The host-peer calls that go with a built-in backend's operation table; null for any
// other table (one a program registered itself) and for null.
const ZeltPeerOps* zelt_builtin_peer_ops(const ZeltBackendOps* ops);
// Wraps the backend object of a transfer `server` accepted into a new handle of the same
// backend (freed by zelt_close); on no memory closes the object and answers null.
ZeltHandle* zelt_wrap_accepted(const ZeltHandle* server, void* object);
