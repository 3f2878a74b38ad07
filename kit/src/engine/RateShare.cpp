#include "engine/RateShare.h"

#include <algorithm>

#include "engine/TransferRate.h"

namespace Norix {
namespace {

// The link's own loss rises by at most this much (per mille) a report: a lossier path is
// learnt within a few seconds, while one report of overflow barely moves it.
constexpr int32_t kBaseLossRise = 5;
// Loss above the link's own by this much (per mille), or by as much again, is the queue
// dropping what the sessions sent beyond the link.
constexpr int32_t kOverflowMargin = 30;
// A round trip above the path's own by half of it, and by at least this much (ms), is a
// queue filling: the sender's answer to an acknowledgement alone may take up to 15 ms.
constexpr int32_t kQueueSlackMs = 20;
// Sessions that sent this part (percent) of their room used it.
constexpr int64_t kUsedPercent = 80;
// Receivers that confirmed this part (percent) of what was sent in the two windows before
// kept up with it, while the rate doubles and past the level; less, and the link's queue
// may be filling before it drops (its loss shows later).
constexpr int64_t kDoublingKeptUpPercent = 60;
constexpr int64_t kKeptUpPercent = 85;
// A tail runs at this part of an equal share.
constexpr uint64_t kTailPart = 8;

// Growth past the level at most a window, per mille (a window is 200 ms).
constexpr int64_t kMostGrowth = 50;

int32_t LossPerMille(const RateWindow& window) {
    const int64_t total = window.lost + window.arrived;
    return total > 0 ? static_cast<int32_t>(window.lost * 1000 / total) : 0;
}

bool Reported(const RateWindow& window) {
    return window.lost + window.arrived > 0;
}

// Growth past the level, per mille a window, once the hold after a cut is over: 5, then
// doubling every five calm windows (a second) up to a twentieth, so that a link with room
// is found again within a few seconds while a link at its limit is passed by little.
int64_t GrowthPerMille(int32_t calm) {
    if (calm < kHoldWindows) return 0;
    return std::min<int64_t>(5LL << std::min((calm - kHoldWindows) / 5, 4), kMostGrowth);
}

// Receivers that confirmed, over the last two windows, at least `percent` of what was sent
// in the two windows before (confirmations trail the sending by about a window).
bool KeptUp(const SharedRate& shared, const RateWindow& window, int64_t percent) {
    const int64_t confirmed = window.moved + shared.moved1;
    const int64_t sent = shared.sent1 + shared.sent2;
    return confirmed * 100 >= sent * percent;
}

// What arrived of late: what the receivers confirmed over the last two windows, or what
// they measured arriving, whichever is more (confirmations pause while a receiver is busy).
int64_t Arrived(const SharedRate& shared, const RateWindow& window) {
    return std::max((window.moved + shared.moved1) / 2, window.through);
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

SharedRate RestartRate(const SharedRate& shared, int sessions) {
    SharedRate next = shared;
    const int64_t start = kProtocolStartRate * std::max<int64_t>(sessions, kPoolStartSessions);
    if (shared.rate == 0) {
        next.rate = start;
    } else if (shared.level == 0) {
        // The most the link was seen to take is where the link is taken to be; the rate
        // grows past it as past a level found full.
        next.rate = next.level = std::max(std::min(shared.rate, shared.peak), start);
        next.calm = std::max(shared.calm, kHoldWindows);
    }
    return next;
}

bool Overflowed(const SharedRate& shared, const RateWindow& window) {
    if (!Reported(window)) return false;
    const int32_t loss = LossPerMille(window);
    return loss > shared.baseLoss + std::max(kOverflowMargin, shared.baseLoss);
}

bool Queueing(const SharedRate& shared, const RateWindow& window) {
    const int32_t base = shared.minRtt > 0 ? std::min(shared.minRtt, window.rtt) : window.rtt;
    return window.rtt > 0 && base > 0 && window.rtt > base + std::max(base / 2, kQueueSlackMs);
}

SharedRate NextSharedRate(const SharedRate& shared, const RateWindow& window) {
    if (window.sent <= 0) return shared;  // a stall, or sessions in their handshakes
    SharedRate next = shared;
    next.sent2 = shared.sent1;
    next.sent1 = window.sent;
    next.moved1 = window.moved;
    next.allowed1 = window.allowed;
    if (window.rtt > 0)
        next.minRtt = shared.minRtt > 0 ? std::min(shared.minRtt, window.rtt) : window.rtt;
    if (Reported(window))
        next.baseLoss = std::min(LossPerMille(window), shared.baseLoss + kBaseLossRise);
    const int64_t arrived = Arrived(shared, window);
    next.peak = std::max(shared.peak, arrived);
    if (shared.level != 0 && shared.calm < kHoldWindows) {
        // Held after a cut: what the receivers report still shows the overflow.
        next.calm = shared.calm + 1;
        next.level = std::max(shared.level, arrived);
        next.rate = std::max(shared.rate, arrived - arrived / 20);
        return next;
    }
    const bool queueing = Queueing(shared, window);
    next.queued = queueing ? std::min(shared.queued + 1, 1000) : 0;
    // Before the pool had a rate, the sessions had the start shares it gave them. A
    // receiver's ask reaches its server a window later: the room is the smaller of the two.
    const int64_t room =
        shared.allowed1 > 0 ? std::min(window.allowed, shared.allowed1) : window.allowed;
    const int64_t current = shared.rate > 0 ? shared.rate : window.allowed;
    if (window.sent * 100 < room * kUsedPercent) {
        // What arrived of sessions that left room (a busy machine, sessions starting or
        // ending) says nothing of what the link takes: the rate stays, whatever is lost.
        next.calm = std::min(shared.calm + 1, 1000);
        next.rate = current;
        return next;
    }
    if (Overflowed(shared, window) || (shared.level == 0 && queueing && shared.queued > 0)) {
        // With the link's queue full or filling, what arrives is what the link takes.
        next.level = std::max(arrived, kProtocolStartRate);
        next.rate = std::max(arrived - arrived / 20, kProtocolStartRate);
        next.calm = 0;
        return next;
    }
    next.calm = std::min(shared.calm + 1, 1000);
    int64_t grown;
    if (shared.level == 0) {
        const bool nothingYet = window.moved == 0 && shared.moved1 == 0 && window.rtt == 0;
        if (queueing) {
            // The queue may be filling: half the rate, while the next window tells.
            next.rate = std::max({current / 2, arrived, kProtocolStartRate});
            return next;
        }
        grown =
            nothingYet || KeptUp(shared, window, kDoublingKeptUpPercent) ? 2 * current : current;
    } else if (queueing && window.sent > arrived + arrived / 50) {
        // Past the level the queue fills while the link takes less than was sent: a little
        // below what it takes, so that the queue drains (a round trip that a busy machine
        // stretches, while all that is sent arrives, is no reason to slow down). Not below
        // nine tenths of the level: late confirmations on a busy machine understate what
        // arrives, and a link that really took less loses, which cuts further.
        const int64_t floor = std::max(shared.level - shared.level / 10, kProtocolStartRate);
        next.rate = std::max(std::min(current, arrived - arrived / 40), floor);
        return next;
    } else if (current < shared.level) {
        grown = std::min(shared.level, 2 * current);
    } else if (!queueing && KeptUp(shared, window, kKeptUpPercent)) {
        grown = current + current * GrowthPerMille(next.calm) / 1000;
    } else {
        grown = current;
    }
    // A cap that held the sessions below the rate leaves it where they could follow.
    next.rate = std::max(std::min(grown, 2 * window.allowed), current);
    return next;
}

}  // namespace Norix
