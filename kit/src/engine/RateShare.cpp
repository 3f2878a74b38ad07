#include "engine/RateShare.h"

#include <algorithm>
#include <cstddef>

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
// Once start-up's delivery rate stopped growing, or the receivers confirm less than was
// sent, a round trip above the path's own by a quarter of it, and by at least this much
// (ms), is the queue start-up fills.
constexpr int32_t kStartupSlackMs = 20;
// Sessions that sent less than this part (percent) of their room left some unused.
constexpr int64_t kUsedPercent = 80;
// A tail runs at this part of an equal share.
constexpr uint64_t kTailPart = 8;

// Gains on the estimate, per mille. Start-up: 2/ln 2, at which the delivery rate doubles
// each window; drain: its inverse, which empties in one window the queue start-up left.
constexpr int64_t kStartupGain = 2885;
constexpr int64_t kDrainGain = 347;
constexpr int64_t kProbeRttGain = 500;
// The probe cycle: a window above the estimate, one below it to drain what that queued,
// then six at it.
constexpr int32_t kCycleWindows = 8;
constexpr int64_t kCycleGains[kCycleWindows] = {1250, 750, 1000, 1000, 1000, 1000, 1000, 1000};
// The phase a cycle is entered at: the first at the estimate, so that a probe follows later.
constexpr int32_t kCruisePhase = 2;
// Probes in a row the link took that send the pool back to start-up.
constexpr int32_t kTakenProbes = 3;
// No probe begins while the sessions have less left than this many windows carry at the
// estimate (the probe, the window below it, and one for the repairs of what they lost).
constexpr int64_t kProbeLeftWindows = 3;
// Start-up ends after this many windows in which the estimate did not grow by a quarter.
constexpr int32_t kFlatWindows = 3;
// And after this many rounds in which what the receivers confirm did not grow by a quarter.
constexpr int32_t kFlatRounds = 3;
// Drain lasts at most this many windows (a machine so busy that the round trip stays up
// would hold it there), ProbeRtt this many.
constexpr int32_t kDrainWindows = 5;
constexpr int32_t kProbeRttWindows = 2;
// The rate is never below this: a pool still learns from what it sends.
constexpr int64_t kLeastRate = kProtocolStartRate / 4;

int32_t LossPerMille(const RateWindow& window) {
    const int64_t total = window.lost + window.arrived;
    return total > 0 ? static_cast<int32_t>(window.lost * 1000 / total) : 0;
}

bool Reported(const RateWindow& window) {
    return window.lost + window.arrived > 0;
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

// What the receivers confirmed over this window and the one before (a receiver confirms
// once an acknowledgement period, so one window may hold two of its rounds and the next
// none), no more than was sent in any of the three windows it can have been sent in.
int64_t DeliveryRate(const SharedRate& shared, const RateWindow& window) {
    return std::min((window.moved + shared.moved1) / 2,
                    std::max({window.sent, shared.sent1, shared.sent2}));
}

// Lowers every sample of the estimate to `cap`.
void CapEstimate(SharedRate* shared, int64_t cap) {
    for (int64_t& sample : shared->delivered) sample = std::min(sample, cap);
    shared->grownTo = std::min(shared->grownTo, cap);
}

void AddSample(SharedRate* shared, int64_t sample) {
    shared->delivered[shared->next] = sample;
    shared->next = (shared->next + 1) % kBandwidthWindows;
}

void Enter(SharedRate* shared, RateMode mode, int32_t phase) {
    shared->mode = mode;
    shared->phase = phase;
    shared->modeWindows = 0;
}

// Start-up: whether the estimate grew by a quarter within kFlatWindows windows that
// measured the link.
bool StillGrowing(SharedRate* shared, bool measured) {
    const int64_t estimate = Estimate(*shared);
    if (!measured || estimate == 0) return true;
    if (estimate >= shared->grownTo + shared->grownTo / 4) {
        shared->grownTo = estimate;
        shared->flatWindows = 0;
        return true;
    }
    return ++shared->flatWindows < kFlatWindows;
}

// The least round trip: a lower one at once (a higher one only as ProbeRtt ends).
void NoteRtt(SharedRate* shared, const RateWindow& window) {
    if (window.rtt > 0 && (shared->minRtt == 0 || window.rtt <= shared->minRtt)) {
        shared->minRtt = window.rtt;
        shared->minRttAgeUsec = 0;
    } else if (shared->minRtt > 0) {
        shared->minRttAgeUsec += window.usec;
    }
}

// The window's round trip lies above the path's own by `part` of it and by `slack` ms.
bool RttAbove(const SharedRate& shared, const RateWindow& window, int32_t part, int32_t slack) {
    const int32_t base = shared.minRtt > 0 ? std::min(shared.minRtt, window.rtt) : window.rtt;
    return window.rtt > 0 && base > 0 && window.rtt > base + std::max(base / part, slack);
}

int64_t Gain(const SharedRate& shared) {
    switch (shared.mode) {
        case RateMode::Startup:
            return kStartupGain;
        case RateMode::Drain:
            return kDrainGain;
        case RateMode::ProbeRtt:
            return kProbeRttGain;
        case RateMode::ProbeBw:
            break;
    }
    return kCycleGains[shared.phase % kCycleWindows];
}

// The rate at which a round of start-up left room for what the receivers confirm to grow by a
// quarter: a quarter above the last growth, or above what they confirm now when that is less
// (a rate a raised round trip holds at a quarter above what arrives has room to grow; measured
// against the last growth alone, confirmations a little below it never counted as flat).
int64_t RoundRoom(int64_t grownTo, int64_t moved) {
    const int64_t base = std::min(grownTo, moved);
    return base + base / 4;
}

// A round of start-up (RateWindow::round): the rate becomes twice what the receivers'
// latest confirmations show (they trail what was sent by their acknowledgement period, so
// the pool's 2/ln 2 would reach nearly three times the link before the queue is seen),
// never lower; while the round trip shows a queue, held, and once they confirm the pool's
// start (before, the sessions' handshakes may have stretched it), a quarter above what they
// confirm at most. Before the pool's first window its rate is the start the sessions were
// given: a download's first data comes a round trip after its handshake, well within that
// window, and waiting for its end would leave the start undoubled for a few round trips.
// What ends start-up is seen at windows.
SharedRate NextRound(const SharedRate& shared, const RateWindow& round) {
    const int64_t current = shared.rate > 0 ? shared.rate : round.allowed;
    if (shared.mode != RateMode::Startup || shared.refinding || current <= 0 || round.moved <= 0)
        return shared;
    SharedRate next = shared;
    next.rounds = true;
    next.rate = current;
    if (round.moved >= shared.roundGrownTo + shared.roundGrownTo / 4) {
        next.roundGrownTo = round.moved;
        next.flatRounds = 0;
        next.flatMost = 0;
    } else if (round.moved >= kPoolStartSessions * kProtocolStartRate &&
               current >= RoundRoom(shared.roundGrownTo, round.moved)) {
        next.flatMost = std::max(shared.flatMost, round.moved);
        if (++next.flatRounds >= kFlatRounds) {
            // Not the round that grew last: a burst of confirmations after a queue may have
            // been one.
            AddSample(&next, next.flatMost);
            Enter(&next, RateMode::ProbeBw, 1);
            next.phaseAtRound = true;
            next.probedFrom = Estimate(next);
            next.rate = std::max(Estimate(next) * kCycleGains[1] / 1000, kLeastRate);
            // What start-up's overshoot lost is reported a second later.
            next.lossHold = kLossHoldWindows;
            return next;
        }
    }
    if (!RttAbove(shared, round, 4, kStartupSlackMs)) {
        next.rate = std::max(current, 2 * round.moved);
    } else if (round.moved >= kPoolStartSessions * kProtocolStartRate) {
        next.rate = std::min(current, round.moved + round.moved / 4);
    }
    return next;
}

}  // namespace

int32_t SharedRtt(std::vector<int32_t> rtts) {
    rtts.erase(std::remove_if(rtts.begin(), rtts.end(), [](int32_t rtt) { return rtt <= 0; }),
               rtts.end());
    if (rtts.empty()) return 0;
    const auto middle = rtts.begin() + static_cast<std::ptrdiff_t>((rtts.size() - 1) / 2);
    std::nth_element(rtts.begin(), middle, rtts.end());
    return *middle;
}

int64_t Estimate(const SharedRate& shared) {
    return *std::max_element(shared.delivered.begin(), shared.delivered.end());
}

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
    const int64_t start = kProtocolStartRate * std::max<int64_t>(sessions, kPoolStartSessions);
    const int64_t estimate = Estimate(shared);
    if (shared.rate == 0 || estimate == 0) {
        SharedRate fresh;
        fresh.rate = start;
        return fresh;
    }
    SharedRate next = shared;
    // The windows before this pool's pause say nothing of the sessions to come.
    next.sent1 = next.sent2 = next.moved1 = next.allowed1 = 0;
    next.queued = false;
    next.rounds = false;
    next.modeWindows = 0;
    if (shared.mode == RateMode::Startup) {
        next.rate = std::max(start, estimate);
        next.grownTo = next.roundGrownTo = estimate;
        next.flatWindows = next.flatRounds = 0;
        next.flatMost = 0;
    } else {
        Enter(&next, RateMode::ProbeBw, kCruisePhase);
        next.rate = estimate;
    }
    return next;
}

bool Overflowed(const SharedRate& shared, const RateWindow& window) {
    if (!Reported(window)) return false;
    const int32_t loss = LossPerMille(window);
    return loss > shared.baseLoss + std::max(kOverflowMargin, shared.baseLoss);
}

bool Queueing(const SharedRate& shared, const RateWindow& window) {
    return RttAbove(shared, window, 2, kQueueSlackMs);
}

SharedRate NextSharedRate(const SharedRate& shared, const RateWindow& window) {
    if (window.round) return NextRound(shared, window);
    if (window.sent <= 0) return shared;  // a stall, or sessions in their handshakes
    SharedRate next = shared;
    next.phaseAtRound = false;
    next.sent2 = shared.sent1;
    next.sent1 = window.sent;
    next.moved1 = window.moved;
    next.allowed1 = window.allowed;
    NoteRtt(&next, window);
    if (Reported(window))
        next.baseLoss = std::min(LossPerMille(window), shared.baseLoss + kBaseLossRise);
    const bool overflowed = Overflowed(shared, window);
    const bool queueing = Queueing(shared, window);
    next.queued = queueing;

    // Before the pool had a rate, the sessions had the start shares it gave them. A
    // receiver's ask reaches its server a window later: the room is the smaller of the two.
    const int64_t room =
        shared.allowed1 > 0 ? std::min(window.allowed, shared.allowed1) : window.allowed;
    const bool leftRoom = window.sent * 100 < room * kUsedPercent && !overflowed && !queueing;
    const int64_t sample = DeliveryRate(shared, window);
    const bool measured = !leftRoom || sample > Estimate(shared);
    if (measured) AddSample(&next, sample);

    next.lossHold = std::max(shared.lossHold - 1, 0);
    next.queueHold = std::max(shared.queueHold - 1, 0);
    const bool lossCut = overflowed && shared.lossHold == 0;
    if (lossCut) {
        // What arrived is what the link takes: what was confirmed, or what the receivers
        // measured (over their last second, no more than was sent) when confirmations pause
        // (a receiver hashing) so that less than half of that was confirmed.
        const int64_t through =
            std::min(window.through, std::max({window.sent, shared.sent1, shared.sent2}));
        // Halved at most: a report can trail a pause of the confirmations.
        const int64_t arrived = std::max(
            {2 * sample < through ? through : sample, Estimate(shared) / 2, kProtocolStartRate});
        CapEstimate(&next, arrived);
        AddSample(&next, arrived);
        next.lossHold = kLossHoldWindows;
    }

    const int64_t current = shared.rate > 0 ? shared.rate : window.allowed;
    switch (shared.mode) {
        case RateMode::Startup:
            // One window of a filling queue while the delivery rate still grows may be
            // sessions starting together; once it does not, or the receivers confirmed less
            // than was sent a window before, the link is full (a window in which the
            // sessions left room, measuring nothing, tells neither; nor do the first windows,
            // whose confirmations and round trips the sessions' handshakes disturb).
            if (lossCut || !StillGrowing(&next, measured) || (queueing && shared.queued) ||
                (measured && Estimate(next) >= kPoolStartSessions * kProtocolStartRate &&
                 RttAbove(shared, window, 4, kStartupSlackMs) &&
                 (next.flatWindows > 0 || window.moved * 100 < shared.sent1 * kUsedPercent))) {
                // Found again as a probe finds it, it ends as a probe ends: a window at 3/4
                // of the estimate drains what a quarter above it queued.
                if (shared.refinding) {
                    Enter(&next, RateMode::ProbeBw, 1);
                } else {
                    Enter(&next, RateMode::Drain, 0);
                }
                next.refinding = false;
                // What start-up's overshoot lost is reported a second later.
                next.lossHold = kLossHoldWindows;
                break;
            }
            // 2/ln 2 times the estimate, at most twice the rate, held in a window of a queue;
            // no more than twice what the sessions sent of late, so that sessions held back (a
            // busy machine) do not meet a rate they never tried once they catch up.
            // Found once (start-up again after probes): a probe held while the estimate grows.
            // A round trip up by a quarter holds it too: the estimate trails the rate by a
            // window, and a doubling past a queue that starts to fill reached twice the link.
            // Grown by rounds, it is not grown again on the window's older confirmations.
            next.rate = shared.rounds || queueing || RttAbove(shared, window, 4, kStartupSlackMs)
                            ? current
                        : next.refinding
                            ? std::max(current, Estimate(next) * kCycleGains[0] / 1000)
                            : std::max(current,
                                       std::min(2 * current, Estimate(next) * kStartupGain / 1000));
            next.rate =
                std::min(next.rate, std::max(2 * std::max(window.sent, shared.sent1), current));
            next.rate = std::max(next.rate, kLeastRate);
            return next;
        case RateMode::Drain:
            if (++next.modeWindows >= kDrainWindows || !queueing)
                Enter(&next, RateMode::ProbeBw, kCruisePhase);
            break;
        case RateMode::ProbeRtt:
            if (window.rtt > 0)
                next.probeRtt =
                    next.probeRtt > 0 ? std::min(next.probeRtt, window.rtt) : window.rtt;
            if (++next.modeWindows >= kProbeRttWindows) {
                if (next.probeRtt > 0) next.minRtt = next.probeRtt;
                next.minRttAgeUsec = 0;
                Enter(&next, RateMode::ProbeBw, kCruisePhase);
            }
            break;
        case RateMode::ProbeBw: {
            const int64_t estimate = Estimate(next);
            const bool nearEnd = window.left >= 0 &&
                                 window.left < estimate * kProbeLeftWindows * window.usec / 1000000;
            // A queue that keeps filling while the receivers confirm less than the estimate:
            // the link takes what they confirm, lowered by a quarter at most, and once in
            // kLossHoldWindows (a busy machine stretches round trips while confirmations pause).
            const bool overEstimated = queueing && shared.queued && shared.queueHold == 0 &&
                                       sample < estimate - estimate / 20;
            if (overEstimated) {
                CapEstimate(&next, std::max({sample, estimate - estimate / 4, kProtocolStartRate}));
                next.queueHold = kLossHoldWindows;
            }
            if (lossCut || overEstimated) {
                next.phase = 1;
            } else if (next.minRttAgeUsec >= kMinRttLifeUsec) {
                Enter(&next, RateMode::ProbeRtt, 0);
                next.probeRtt = 0;
            } else if (shared.phase == kCruisePhase && !nearEnd &&
                       estimate >= next.probedFrom + next.probedFrom / 20) {
                // The link took the probe: probe again at once; after kTakenProbes probes in
                // a row, the link has room to find: start-up again.
                next.phase = 0;
                if (++next.probesTaken >= kTakenProbes) {
                    Enter(&next, RateMode::Startup, 0);
                    next.refinding = true;
                    next.grownTo = estimate;
                    next.flatWindows = 0;
                    next.probesTaken = 0;
                    next.rate = std::max(current, estimate);
                    return next;
                }
            } else if (!shared.phaseAtRound) {
                // A phase begun at a round gets the next window whole: the part of this one
                // left after the round is too short to drain what start-up queued.
                if (shared.phase == kCruisePhase) next.probesTaken = 0;
                next.phase = (shared.phase + 1) % kCycleWindows;
                if (next.phase == 0 && nearEnd) next.phase = shared.phase;
            }
            if (next.mode == RateMode::ProbeBw && next.phase == 0) next.probedFrom = Estimate(next);
            break;
        }
    }
    next.rate = std::max(Estimate(next) * Gain(next) / 1000, kLeastRate);
    return next;
}

}  // namespace Norix
