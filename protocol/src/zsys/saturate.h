// Rates and byte counts are computed in 64 bits; these clamp them into the 32-bit fields
// of packets and records instead of letting them wrap. Pure; callable from any thread.
#pragma once

#include <cstdint>
#include <limits>

inline int32_t saturate_i32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

inline uint32_t saturate_u32(int64_t v) {
    if (v < 0) return 0;
    if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}
