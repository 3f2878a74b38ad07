#include "engine/RateShare.h"

#include <algorithm>

#include "engine/TransferRate.h"

namespace Norix {
namespace {

// The link's own loss rises by at most this much (per mille) a window: a lossier path is
// learnt within a few windows, while one window of overflow barely moves it.
constexpr int32_t kBaseLossRise = 5;
// Loss above the link's own by this much (per mille), or by as much again, is the queue
// dropping what the sessions sent beyond the link.
constexpr int32_t kOverflowMargin = 30;
// Sessions that sent this part (percent) of their room used it.
constexpr int64_t kUsedPercent = 80;
// Receivers that confirmed this part (percent) of what was sent kept up with it; less,
// and the link's queue may be filling before it drops (its loss shows a window later).
constexpr int64_t kKeptUpPercent = 90;
// While the rate doubles, receivers that confirmed less than this part (percent) of what
// was sent fell behind by more than an acknowledgement round trails a doubling.
constexpr int64_t kDoublingKeptUpPercent = 70;
// A tail runs at this part of an equal share.
constexpr uint64_t kTailPart = 8;

// Growth past the level at most a window, per mille.
constexpr int64_t kMostGrowth = 250;

int32_t LossPerMille(const RateWindow& window) {
    const int64_t total = window.lost + window.arrived;
    return total > 0 ? static_cast<int32_t>(window.lost * 1000 / total) : 0;
}

// Growth past the level, per mille a window, once `calm` windows passed without loss:
// 25, 50, 100, 200, then a quarter, so that a link with room is found again within a few
// seconds while a link at its limit is passed by little.
int64_t GrowthPerMille(int32_t calm) {
    if (calm < 2) return 0;
    return std::min<int64_t>(25LL << std::min(calm - 2, 4), kMostGrowth);
}

// What all the sessions together may send; 0: no limit.
uint64_t PoolRoom(const SharedRate& shared, uint64_t cap) {
    if (shared.rate <= 0) return cap;
    const uint64_t rate = static_cast<uint64_t>(shared.rate);
    return cap != 0 ? std::min(rate, cap) : rate;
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

bool Overflowed(const SharedRate& shared, const RateWindow& window) {
    const int32_t loss = LossPerMille(window);
    return loss > shared.baseLoss + std::max(kOverflowMargin, shared.baseLoss);
}

SharedRate NextSharedRate(const SharedRate& shared, const RateWindow& window) {
    if (window.sent <= 0) return shared;  // a stall, or sessions in their handshakes
    SharedRate next = shared;
    const int32_t loss = LossPerMille(window);
    next.baseLoss = std::min(loss, shared.baseLoss + kBaseLossRise);
    if (shared.level != 0 && shared.calm == 0) {
        // Held after a cut: what the receivers confirmed now trails the overflow by less.
        next.calm = 1;
        next.level = std::max(shared.level, window.moved);
        next.rate = std::max(shared.rate, window.moved - window.moved / 20);
        return next;
    }
    if (Overflowed(shared, window)) {
        // With the link's queue full, what the receivers confirmed is what the link takes
        // (the loss they report trails by up to a window, so it cannot say how much).
        const int64_t through = window.moved;
        next.level = std::max(through, kProtocolStartRate);
        next.rate = std::max(through - through / 20, kProtocolStartRate);
        next.calm = 0;
        return next;
    }
    next.calm = std::min(shared.calm + 1, 1000);
    // Before the pool had a rate, the sessions had the start shares it gave them.
    const int64_t room = window.allowed;
    const int64_t current = shared.rate > 0 ? shared.rate : room;
    if (window.sent * 100 < room * kUsedPercent) {
        next.rate = current;
        return next;
    }
    int64_t grown;
    if (shared.level == 0) {
        // Doubling; receivers that fall behind what was sent show a full link a window
        // before their losses do (their reports lag while the rate changes), and then it
        // holds until those tell.
        grown = window.moved * 100 >= window.sent * kDoublingKeptUpPercent ? 2 * current : current;
    } else if (current < shared.level) {
        grown = std::min(shared.level, 2 * current);
    } else if (window.moved * 100 >= window.sent * kKeptUpPercent) {
        grown = current + current * GrowthPerMille(next.calm) / 1000;
    } else {
        grown = current;
    }
    // A cap that held the sessions below the rate leaves it where they could follow.
    next.rate = std::max(std::min(grown, 2 * room), current);
    return next;
}

}  // namespace Norix
