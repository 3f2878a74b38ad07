// The WebSocket backend of zelt, backend 1.
#pragma once

#include <cstdint>

#include "front/zelt_peer_ops.h"
#include "zelt/zelt.h"

// Registers the operation table as backend 1. Called once by zelt_global_init.
void ws_backend_init();

// The host-peer calls of this backend when `ops` is its operation table, else null.
const ZeltPeerOps* ws_peer_ops(const ZeltBackendOps* ops);
