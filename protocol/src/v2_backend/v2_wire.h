// Big-endian field access on packet buffers. Every multi-byte field of the UDP
// packets is big-endian; these read and write it at any alignment.
#pragma once

#include <cstdint>

inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline void PutI64(uint8_t* p, int64_t v) {
    const uint64_t u = static_cast<uint64_t>(v);
    PutU32(p, static_cast<uint32_t>(u >> 32));
    PutU32(p + 4, static_cast<uint32_t>(u));
}

inline uint16_t GetU16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t GetU32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

inline int64_t GetI64(const uint8_t* p) {
    return static_cast<int64_t>((static_cast<uint64_t>(GetU32(p)) << 32) | GetU32(p + 4));
}
