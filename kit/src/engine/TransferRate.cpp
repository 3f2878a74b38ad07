#include "engine/TransferRate.h"

#include <algorithm>
#include <limits>

namespace Norix {
namespace {

constexpr uint64_t kMinRate = 8;
// Sessions this long met at least one estimate of the receiver (its window is 1 s).
constexpr int64_t kEstimatedUsec = 2000000;
// A session that stalled once must not slow the next to a crawl.
constexpr long double kLowestStart = 1000000;

}  // namespace

uint64_t ChooseBitrate(uint64_t localCap, uint64_t serverCap) {
    return localCap != 0 && localCap <= serverCap ? localCap : serverCap;
}

int32_t ZeltRateOption(uint64_t cap) {
    if (cap == 0) return 0;
    if (cap < kMinRate) return static_cast<int32_t>(kMinRate);
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(cap > kMax ? kMax : cap);
}

int32_t NextStartRate(int32_t endedRate, int64_t bytes, int64_t elapsedUsec) {
    if (elapsedUsec >= kEstimatedUsec || elapsedUsec <= 0 || bytes < 0) return endedRate;
    const long double moved = static_cast<long double>(bytes) * 8 * 1000000 / elapsedUsec;
    constexpr auto kMax = static_cast<long double>(std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(std::min(std::max(2 * moved, kLowestStart), kMax));
}

}  // namespace Norix
