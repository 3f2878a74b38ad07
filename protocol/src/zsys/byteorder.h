// Byte order of the wire and of the resume file: every multi-byte field is big-endian.
// Pure functions; callable from any thread.
#pragma once

#include <cstdint>

// Both reverse all eight bytes, which on the little-endian hosts this library runs on
// converts between host order and network order.
inline uint64_t ntohl64(uint64_t value) {
    return __builtin_bswap64(value);
}
inline uint64_t htonl64(uint64_t value) {
    return __builtin_bswap64(value);
}

// Big-endian loads and stores on unaligned byte buffers.
inline void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
    put_be16(p, static_cast<uint16_t>(v >> 16));
    put_be16(p + 2, static_cast<uint16_t>(v));
}
inline void put_be64(uint8_t* p, uint64_t v) {
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}
inline uint16_t get_be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t get_be32(const uint8_t* p) {
    return static_cast<uint32_t>(get_be16(p)) << 16 | get_be16(p + 2);
}
inline uint64_t get_be64(const uint8_t* p) {
    return static_cast<uint64_t>(get_be32(p)) << 32 | get_be32(p + 4);
}
