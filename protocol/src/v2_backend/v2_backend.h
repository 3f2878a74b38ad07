// The UDP backend's operation table, registered as backend 0.
#pragma once

#include "zelt/zelt.h"

extern const ZeltBackendOps v2_impl;
// Registers v2_impl as backend 0; called by zelt_global_init.
void v2_backend_init();

// The UDP port a handle's socket is bound to (bound to port 0 it is the one the system chose);
// ZELT_E_BAD_ARG for a handle of another backend or one without a bound socket. Any thread.
int32_t v2_server_port(const ZeltHandle* handle);
