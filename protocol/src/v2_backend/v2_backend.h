// The UDP backend's operation table, registered as backend 0.
#pragma once

#include "zelt/zelt.h"

extern const ZeltBackendOps v2_impl;
// Registers v2_impl as backend 0; called by zelt_global_init.
void v2_backend_init();
