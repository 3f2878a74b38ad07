// Options of a WebSocket handle, reached through the backend's setOpt and getOpt
// (ws_backend.cpp). A client applies a new maximum bit rate to its running transfer and
// reports its statistics; a server keeps the settings for the passive clients it makes.
#pragma once

#include <cstdint>

#include "ws_backend/ws_handle.h"

int32_t handle_set_opt(ws_handle* h, int32_t option, const void* value, int32_t size);
int32_t handle_get_opt(ws_handle* h, int32_t option, void* out, int32_t size);
