/*
 * Both functions subtract in 32 bits, so the raw difference keeps its sign until the wrap is
 * judged.
 */
#include "v2_backend/v2_seqno.h"

namespace {
constexpr int32_t kSeqnoThreshold = 16383;
constexpr int32_t kSeqnoSpace = 65536;

int32_t Abs(int32_t v) {
    return v < 0 ? -v : v;
}
}  // namespace

int32_t seqnoCompare(uint16_t a, uint16_t b) {
    const int32_t d = static_cast<int32_t>(a) - static_cast<int32_t>(b);
    return Abs(d) < kSeqnoThreshold ? d : -d;
}

int32_t seqnoOffset(uint16_t a, uint16_t b) {
    const int32_t d = static_cast<int32_t>(a) - static_cast<int32_t>(b);
    if (Abs(d) < kSeqnoThreshold) return d;
    // With a = 2 and b = 65535, d is -65533 and adding 65536 gives 3.
    return b < a ? d - kSeqnoSpace : d + kSeqnoSpace;
}
