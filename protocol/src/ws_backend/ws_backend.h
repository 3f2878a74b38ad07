// The WebSocket backend of zelt, backend 1.
#pragma once

#include <cstdint>

#include "zelt/zelt.h"

// Registers the operation table as backend 1. Called once by zelt_global_init.
void ws_backend_init();

// The port a WebSocket server handle listens on once zelt_listen succeeded (bound to port 0 it is
// the one the system chose); ZELT_E_BAD_ARG for anything else. Any thread.
int32_t ws_server_port(const ZeltHandle* handle);
