/*
 * Writes and reads messages byte by byte, so neither the host's byte order nor struct padding
 * reaches the wire. ws_msg_parse drives the readers: the type in the header picks the request or
 * response reader, and what follows that part becomes the body. Each writer fills just its own
 * part, so a sender puts the request or response right behind the header.
 */
#include "ws_backend/ws_message.h"

#include <cstring>

#include "front/zelt_log.h"
#include "zelt/zelt_error.h"

namespace {

void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get_le16(const uint8_t* p) {
    // The bytes 0x34 0x12 give 0x1234.
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t get_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

int32_t msg_build_header(uint8_t* place, uint8_t type) {
    if (!place) return -1;
    place[0] = WS_MSG_MAGIC;
    place[1] = WS_MSG_VERSION;
    place[2] = type;
    place[3] = 0;
    return 0;
}

int32_t msg_build_req(uint8_t* place, uint8_t kind, uint16_t seq, int32_t value) {
    if (!place) return -1;
    std::memset(place, 0, WS_MSG_REQ_SIZE);
    place[0] = kind;
    put_le16(place + 2, seq);
    // The value goes out as its two's complement bits, which msg_parse_req casts back. Bytes 8 to
    // 15 stay zero.
    put_le32(place + 4, static_cast<uint32_t>(value));
    return 0;
}

int32_t msg_build_rsp(uint8_t* place, const msg_req* req, int16_t code) {
    if (!place || !req) return -1;
    std::memset(place, 0, WS_MSG_RSP_SIZE);
    place[0] = req->kind;
    put_le16(place + 2, req->seq);
    put_le16(place + 4, static_cast<uint16_t>(code));
    return 0;
}

int32_t msg_parse_header(msg_header* out, const uint8_t* msg, int32_t length) {
    // A bare header is refused too, so ws_msg_parse has at least one byte left after it.
    if (!out || !msg || length <= WS_MSG_HEADER_SIZE) return -1;
    if (msg[0] != WS_MSG_MAGIC) return -2;
    out->magic = msg[0];
    out->version = msg[1];
    out->type = msg[2];
    out->reserved = msg[3];
    return 0;
}

int32_t msg_parse_req(msg_req* out, const uint8_t* bytes, int32_t length) {
    if (!out || !bytes || length < WS_MSG_REQ_SIZE) return -1;
    out->kind = bytes[0];
    out->seq = get_le16(bytes + 2);
    out->value = static_cast<int32_t>(get_le32(bytes + 4));
    return 0;
}

int32_t msg_parse_rsp(msg_rsp* out, const uint8_t* bytes, int32_t length) {
    if (!out || !bytes || length < WS_MSG_RSP_SIZE) return -1;
    out->kind = bytes[0];
    out->seq = get_le16(bytes + 2);
    // The cast restores the sign: a code of -2 travels as FE FF, reads as 0xFFFE and becomes -2
    // again.
    out->code = static_cast<int16_t>(get_le16(bytes + 4));
    return 0;
}

// The body points into `msg` and is not copied, so it is valid only as long as that buffer. A
// 30-byte request leaves 26 bytes after the header and a body of 10. Only the part that matches
// the type is filled in.
int32_t ws_msg_parse(const uint8_t* msg, int32_t length, ws_msg* out) {
    if (!out || msg_parse_header(&out->header, msg, length) != 0) return ZELT_E_HANDSHAKE;
    const uint8_t* rest = msg + WS_MSG_HEADER_SIZE;
    int32_t rest_length = length - WS_MSG_HEADER_SIZE;
    switch (out->header.type) {
        case WS_MSG_REQ:
            if (msg_parse_req(&out->req, rest, rest_length) != 0) return ZELT_E_HANDSHAKE;
            out->body = rest + WS_MSG_REQ_SIZE;
            out->body_length = rest_length - WS_MSG_REQ_SIZE;
            return 0;
        case WS_MSG_RSP:
            if (msg_parse_rsp(&out->rsp, rest, rest_length) != 0) return ZELT_E_HANDSHAKE;
            out->body = rest + WS_MSG_RSP_SIZE;
            out->body_length = rest_length - WS_MSG_RSP_SIZE;
            return 0;
        case WS_MSG_DATA:
            out->body = rest;
            out->body_length = rest_length;
            return 0;
        default:
            ZLOG_ERR("unknown msg type:%d\n", out->header.type);
            return ZELT_E_HANDSHAKE;
    }
}
