/*
 * Encodes or decodes one item per call in caller memory. Both directions finish their checks
 * before storing anything, so a refused call leaves the item or the destination as it was.
 */
#include "tlv.h"

#include <cstring>

namespace {

void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t get_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

void tlv_init(tlv_item* item) {
    if (item) std::memset(item, 0, sizeof *item);
}

int32_t tlv_parse(tlv_item* item, const uint8_t* bytes, int32_t length) {
    if (!item || !bytes || length < TLV_HEADER_SIZE) return -1;
    uint16_t value_length = get_u16(bytes + 2);
    // The sum is computed in 32 bits and cannot wrap. The cap keeps the later narrowing of size
    // exact: 65531 + 4 = 65535.
    if (value_length > TLV_MAX_VALUE || TLV_HEADER_SIZE + value_length > length) return -2;
    item->type = get_u16(bytes);
    item->length = value_length;
    item->value = bytes + TLV_HEADER_SIZE;
    item->size = static_cast<uint16_t>(TLV_HEADER_SIZE + value_length);
    return 0;
}

int32_t tlv_raw_put(uint8_t* place, int32_t space, uint16_t type, const void* value,
                    int32_t length) {
    if (!place || length < 0 || length > TLV_MAX_VALUE || (length > 0 && !value)) return -1;
    int32_t size = TLV_HEADER_SIZE + length;
    if (space < size) return -1;
    put_u16(place, type);
    put_u16(place + 2, static_cast<uint16_t>(length));
    // Skipped for an empty value, whose pointer may be null, which memcpy does not allow even for
    // zero bytes.
    if (length > 0) std::memcpy(place + TLV_HEADER_SIZE, value, static_cast<size_t>(length));
    return size;
}
