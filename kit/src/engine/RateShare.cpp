#include "engine/RateShare.h"

#include <algorithm>

#include "engine/TransferRate.h"

namespace Norix {
namespace {

// Delivery within a tenth of the estimate held level; below that a drop (a busy machine,
// other traffic), which says nothing of the link.
constexpr int64_t kHeldAbovePercent = 90;
// With room to double, delivery that grew by less than a tenth was held by the link (a
// lossy link slows the receivers' growth, but not that much).
constexpr int64_t kGrowingAbovePercent = 110;
// Sessions that used nearly all of their room found more link than was known.
constexpr int64_t kFilledAbovePercent = 95;
// Receivers confirm what was sent a round trip and an acknowledgement round later, so a
// window whose rate doubled shows up to about a third more sent than delivered, and one
// at a tenth above the link about an eighth at 1% loss; more is the link's queue dropping.
constexpr int64_t kOverflowAbovePercent = 140;
// A session repeating its tail runs at this part of an equal share.
constexpr uint64_t kTailPart = 8;

uint64_t Room(const SharedRate& shared) {
    const uint64_t base = static_cast<uint64_t>(std::max(shared.estimate, kProtocolStartRate));
    if (shared.level == 0) return 2 * base;
    const uint64_t level = static_cast<uint64_t>(shared.level);
    const uint64_t room = std::max(std::min(2 * base, level + level / 10), base + base / 10);
    return shared.probing ? std::max(room, base + base / 4) : room;
}

// The sessions sent so much more than was delivered that the link's queue dropped the
// rest.
bool Overflowed(const RateWindow& window) {
    return window.sent * 100 > window.moved * kOverflowAbovePercent;
}

// What all the sessions together may send; 0: no limit.
uint64_t PoolRoom(const SharedRate& shared, uint64_t cap) {
    if (shared.estimate <= 0) return cap;
    return cap != 0 ? std::min(Room(shared), cap) : Room(shared);
}

int32_t RateOption(uint64_t bits) {
    return ZeltRateOption(std::max<uint64_t>(bits, 1));
}

}  // namespace

int32_t ShareRate(const SharedRate& shared, uint64_t cap, int sessions) {
    const uint64_t n = static_cast<uint64_t>(std::max(sessions, 1));
    const uint64_t room = PoolRoom(shared, cap);
    return room == 0 ? 0 : RateOption(room / n);
}

SessionShares ShareRates(const SharedRate& shared, uint64_t cap, int fresh, int tails) {
    const int32_t equal = ShareRate(shared, cap, fresh + tails);
    if (equal == 0 || fresh <= 0 || tails <= 0) return {equal, equal};
    const uint64_t room = PoolRoom(shared, cap);
    const uint64_t tail = room / static_cast<uint64_t>(fresh + tails) / kTailPart;
    return {RateOption((room - tail * static_cast<uint64_t>(tails)) / static_cast<uint64_t>(fresh)),
            RateOption(tail)};
}

SharedRate NextSharedRate(const SharedRate& shared, const RateWindow& window) {
    if (window.moved <= 0 || (window.ended && window.moved < shared.estimate)) return shared;
    SharedRate next;
    next.estimate = window.moved;
    next.level = shared.level;
    if (Overflowed(window)) {
        // The link took at least what came through the window before.
        next.level = std::max(window.moved, shared.estimate);
        return next;
    }
    if (window.allowed <= 0) return next;
    if (shared.level == 0) {
        // A drop grows again from what came through: no dip is taken for the link. Nor is
        // a window in which short sessions ended: most of their lives were handshakes and
        // completion rounds, so less came through than the link took.
        const bool held = window.moved * 100 >= shared.estimate * kHeldAbovePercent;
        if (!window.shortEnded && held &&
            window.moved * 100 < shared.estimate * kGrowingAbovePercent)
            next.level = window.moved;
        return next;
    }
    next.level = std::max(shared.level, window.moved);
    next.probing = window.moved * 100 >= window.allowed * kFilledAbovePercent;
    return next;
}

}  // namespace Norix
