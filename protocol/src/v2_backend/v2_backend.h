// The UDP backend's operation table, registered as backend 0.
#pragma once

#include "front/zelt_peer_ops.h"
#include "zelt/zelt.h"

extern const ZeltBackendOps v2_impl;
// Registers v2_impl as backend 0; called by zelt_global_init.
void v2_backend_init();

// The host-peer calls of this backend when `ops` is its operation table, else null.
const ZeltPeerOps* v2_peer_ops(const ZeltBackendOps* ops);
