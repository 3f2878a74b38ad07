// Type-length-value items: a 16-bit big-endian type, a 16-bit big-endian value length, then
// the value. Both ends of a WebSocket handshake read and write their items with this one
// codec. Pure functions over caller buffers; safe on any thread.
#pragma once

#include <cstdint>

// Largest value one item can carry: the whole encoded item must fit a 16-bit size.
constexpr int32_t TLV_HEADER_SIZE = 4;
constexpr int32_t TLV_MAX_VALUE = 0xFFFF - TLV_HEADER_SIZE;

// One decoded item. `value` points into the parsed bytes (no copy); `size` is the number of
// bytes the encoded item occupies, by which a reader advances to the next item.
struct tlv_item {
    uint16_t type;
    uint16_t length;
    const uint8_t* value;
    uint16_t size;
};

// Clears an item before parsing.
void tlv_init(tlv_item* item);

// Decodes the first item of `bytes`. 0 on success; -1 for a null argument or fewer than four
// bytes; -2 when the value runs past `length`.
int32_t tlv_parse(tlv_item* item, const uint8_t* bytes, int32_t length);

// Encodes one item at `place`, using at most `space` bytes. Answers the bytes written (> 0),
// or -1 for a null place, a null value with a non-zero length, a value longer than
// TLV_MAX_VALUE, or too little space.
int32_t tlv_raw_put(uint8_t* place, int32_t space, uint16_t type, const void* value,
                    int32_t length);
