// Whole control messages built in place in a message buffer. Pure; any thread.
#pragma once

#include <cstdint>

#include "ws_backend/ws_buffer.h"
#include "ws_backend/ws_handshake.h"
#include "ws_backend/ws_message.h"

// Header (type 1), request (kind, seq, value) and, when `body` is given, the handshake
// items. 0, or ZELT_E_NO_MEMORY when the body does not fit.
int32_t compose_request(buffer* b, uint8_t kind, uint16_t seq, int32_t value,
                        const handshake_info* body);
// The answer to a request: its own header bytes with the type set to 2, the response (kind
// and sequence of the request, `code`) and, when `body` is given, the handshake items.
// 0, or ZELT_E_NO_MEMORY when the body does not fit.
int32_t compose_response(buffer* b, const msg_header* req_header, const msg_req* req, int16_t code,
                         const handshake_info* body);
