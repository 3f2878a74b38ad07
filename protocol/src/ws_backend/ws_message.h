// Framing of the WebSocket backend: every message is one binary WebSocket message that
// starts with a 4-byte header ('Z', 1, type, 0), then a request, a response or file data.
// Request and response fields are little-endian. Pure functions over caller buffers.
#pragma once

#include <cstdint>

constexpr uint8_t WS_MSG_MAGIC = 'Z';
constexpr uint8_t WS_MSG_VERSION = 1;
constexpr int32_t WS_MSG_HEADER_SIZE = 4;
constexpr int32_t WS_MSG_REQ_SIZE = 16;
constexpr int32_t WS_MSG_RSP_SIZE = 6;
constexpr int32_t WS_MAX_DATA = 65536;  // file bytes one data message may carry

enum ws_msg_type : uint8_t { WS_MSG_REQ = 1, WS_MSG_RSP = 2, WS_MSG_DATA = 3 };
enum ws_req_kind : uint8_t { WS_REQ_HANDSHAKE = 1, WS_REQ_ADJUST_BITRATE = 3 };

struct msg_header {
    uint8_t magic;
    uint8_t version;
    uint8_t type;
    uint8_t reserved;
};

struct msg_req {
    uint8_t kind;
    uint16_t seq;
    int32_t value;  // kind 3: the wanted maximum bit rate in bits per second
};

struct msg_rsp {
    uint8_t kind;
    uint16_t seq;
    int16_t code;  // 0 or a negative zelt error
};

// Writers: -1 for a null argument, else 0.
int32_t msg_build_header(uint8_t* place, uint8_t type);
// Zero-fills the 16 bytes at `place`, then writes kind, sequence and value.
int32_t msg_build_req(uint8_t* place, uint8_t kind, uint16_t seq, int32_t value);
// Zero-fills the 6 bytes at `place`, copies kind and sequence of `req`, writes the code.
int32_t msg_build_rsp(uint8_t* place, const msg_req* req, int16_t code);

// Readers. msg_parse_header: -1 for a null argument or a message of 4 bytes or less, -2 when
// the first byte is not 'Z'. The others: -1 for a null argument or too few bytes.
int32_t msg_parse_header(msg_header* out, const uint8_t* msg, int32_t length);
int32_t msg_parse_req(msg_req* out, const uint8_t* bytes, int32_t length);
int32_t msg_parse_rsp(msg_rsp* out, const uint8_t* bytes, int32_t length);

// One received message taken apart: its type, the request or response when it is one, and
// the bytes behind them (the handshake body, or the file data of a data message).
struct ws_msg {
    msg_header header;
    msg_req req;
    msg_rsp rsp;
    const uint8_t* body;
    int32_t body_length;
};

// 0, or ZELT_E_HANDSHAKE for a message that is not one of ours.
int32_t ws_msg_parse(const uint8_t* msg, int32_t length, ws_msg* out);
