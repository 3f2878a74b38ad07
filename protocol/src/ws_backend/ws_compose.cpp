/*
 * Builds control messages in place: each function resets the buffer, writes the fixed part, sets
 * the length and appends the optional handshake items behind it.
 */
#include "ws_backend/ws_compose.h"

#include "zelt/zelt_error.h"

namespace {

int32_t append_body(buffer* b, const handshake_info* body) {
    if (!body) return VRIP_SUCCESS;
    int32_t n = handshake_build(body, b->data + b->len, buffer_space(b));
    // A result of 0 counts as failure too; len still covers just the fixed part.
    if (n <= 0) return ZELT_E_NO_MEMORY;
    b->len += n;
    return VRIP_SUCCESS;
}

}  // namespace

int32_t compose_request(buffer* b, uint8_t kind, uint16_t seq, int32_t value,
                        const handshake_info* body) {
    buffer_init(b);
    msg_build_header(b->data, WS_MSG_REQ);
    msg_build_req(b->data + WS_MSG_HEADER_SIZE, kind, seq, value);
    b->len = WS_MSG_HEADER_SIZE + WS_MSG_REQ_SIZE;
    return append_body(b, body);
}

int32_t compose_response(buffer* b, const msg_header* req_header, const msg_req* req, int16_t code,
                         const handshake_info* body) {
    buffer_init(b);
    // Echoes the request's header bytes, all but the type.
    b->data[0] = req_header->magic;
    b->data[1] = req_header->version;
    b->data[2] = WS_MSG_RSP;
    b->data[3] = req_header->reserved;
    msg_build_rsp(b->data + WS_MSG_HEADER_SIZE, req, code);
    b->len = WS_MSG_HEADER_SIZE + WS_MSG_RSP_SIZE;
    return append_body(b, body);
}
