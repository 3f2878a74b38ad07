/*
 * Combines two caps into the lower nonzero one and fits a cap to int32 option 0, so 5 becomes 8
 * and 3000000000 becomes 2147483647.
 */
#include "rate/TransferRate.h"

#include <limits>

namespace Norix {
namespace {

constexpr uint64_t kMinRate = 8;

}  // namespace

uint64_t ChooseBitrate(uint64_t localCap, uint64_t serverCap) {
    if (localCap == 0) return serverCap;
    if (serverCap == 0) return localCap;
    return localCap < serverCap ? localCap : serverCap;
}

int32_t ZeltRateOption(uint64_t cap) {
    if (cap == 0) return 0;
    if (cap < kMinRate) return static_cast<int32_t>(kMinRate);
    // Compared as uint64 before the cast, so a large cap cannot turn negative.
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(cap > kMax ? kMax : cap);
}

}  // namespace Norix
