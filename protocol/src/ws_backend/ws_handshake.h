// Body of a WebSocket handshake request or response: type-length-value items (the varn
// codec), integers big-endian. Pure functions over caller buffers.
#pragma once

#include <cstdint>

constexpr int32_t WS_NAME_MAX = 1023;  // bytes of a transfer name, without the terminator
constexpr int32_t WS_AUTH_MAX = 128;

// Method values are each side's own direction.
enum ws_method : int32_t { WS_METHOD_UNKNOWN = -1, WS_METHOD_GET = 0, WS_METHOD_PUT = 1 };

enum ws_handshake_item : uint16_t {
    WS_ITEM_METHOD = 1,
    WS_ITEM_NAME = 2,
    WS_ITEM_FILE_SIZE = 3,
    WS_ITEM_AUTH = 4,
    WS_ITEM_OFFSET = 6,
    WS_ITEM_SIZE = 7,
    WS_ITEM_MAX_BITRATE = 8,
    WS_ITEM_MTU = 10,
};

struct handshake_info {
    int32_t method;  // 1 the sender of this body sends the file, 0 it receives it
    char name[WS_NAME_MAX + 1];
    uint64_t file_size;
    uint64_t offset;  // where the data starts (the receiver's resume point)
    uint64_t size;    // bytes to carry from the offset; 0 = to the end
    uint8_t auth_data[WS_AUTH_MAX];
    int32_t auth_len;
    uint32_t max_bitrate;  // bits per second; 0 none
    uint32_t mtu_size;
};

// Appends the items for `info` at `place` (at most `space` bytes) in the order 1, 2, 3, 4, 6,
// 7, 10, 8; answers the bytes written, or the codec's refusal (<= 0) at the first item that
// does not fit.
int32_t handshake_build(const handshake_info* info, uint8_t* place, int32_t space);

// Reads items until `length` is used up into `info`, which it does not clear first. 0, or
// ZELT_E_BAD_ARG at the first item that cannot be parsed, has a refused type (0, 5, 9, above 10) or
// a value of the wrong length: method other than 0 or 1, an empty name, a name longer than 1023
// bytes or holding a zero byte, authentication longer than 128 bytes.
int32_t handshake_parse(const uint8_t* body, int32_t length, handshake_info* info);

// The passive side's checks of a parsed request: a method and a name, an MTU, and an offset
// and size that lie inside the file. 0, or ZELT_E_BAD_ARG (logged); such a request gets no answer.
int32_t handshake_check_request(const handshake_info* info);

// Whether a transfer name from the peer may become a file name: 1 to 255 bytes, with no '/',
// '\\' or "..".
bool handshake_name_confined(const char* name);
