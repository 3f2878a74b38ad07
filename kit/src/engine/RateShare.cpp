#include "engine/RateShare.h"

#include <algorithm>

#include "engine/TransferRate.h"

namespace Norix {
namespace {

// Sessions with room to double whose delivery held within a tenth of the estimate were
// held back by the link (a lossy link slows their receivers' growth, but not that much).
constexpr int64_t kPlateauAbovePercent = 90;
constexpr int64_t kGrowingAbovePercent = 110;
// Sessions that used nearly all of a tenth's room found more link than was known.
constexpr int64_t kLostAbovePercent = 95;

}  // namespace

int32_t ShareRate(const SharedRate& shared, uint64_t cap, int sessions) {
    const uint64_t n = static_cast<uint64_t>(std::max(sessions, 1));
    uint64_t room = cap;
    if (shared.estimate > 0) {
        const uint64_t base = static_cast<uint64_t>(std::max(shared.estimate, kProtocolStartRate));
        const uint64_t grown = shared.linkFound ? base + base / 10 : 2 * base;
        room = cap != 0 ? std::min(grown, cap) : grown;
    }
    return room == 0 ? 0 : ZeltRateOption(std::max<uint64_t>(room / n, 1));
}

SharedRate NextSharedRate(const SharedRate& shared, const RateWindow& window) {
    if (window.moved <= 0 || (window.ended && window.moved < shared.estimate)) return shared;
    SharedRate next;
    next.estimate = window.moved;
    // A drop (a busy machine, other traffic) is no plateau: the shares then leave room to
    // double again from what came through, so that no dip holds the sessions below what
    // the link takes (the receivers settle at a rate their senders do not pass).
    const bool held = window.moved * 100 >= shared.estimate * kPlateauAbovePercent;
    if (window.allowed > 0 && held) {
        next.linkFound = shared.linkFound
                             ? window.moved * 100 < window.allowed * kLostAbovePercent
                             : window.moved * 100 < shared.estimate * kGrowingAbovePercent;
    }
    return next;
}

}  // namespace Norix
