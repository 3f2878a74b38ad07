#include "rate/PathModel.h"

#include <algorithm>
#include <cmath>

namespace Norix {
namespace {

constexpr int64_t kUsecPerSecond = 1000000;
constexpr int64_t kPerMillion = 1000000;

// Gains on the delivery rate, percent. Start-up's grows it by 2.77 a round, the field's gain at
// which a paced sender doubles what it delivers each round trip; Drain empties in about a round
// what start-up's last round queued; Down's tenth below the rate empties a probe's queue within
// a few rounds and leaves room to other flows; Up's quarter above finds room, and each round
// that still grows doubles what it adds, up to twice the rate, so that a link that sped up is
// found within a few rounds (a flow that left, a faster link).
constexpr int64_t kStartupGain = 277;
constexpr int64_t kDrainGain = 35;
constexpr int64_t kDownGain = 90;
constexpr int64_t kUpGain = 125;
constexpr int64_t kMostUpGain = 200;
// In flight at most twice what the path holds without a queue (its delivery rate times its
// least round trip): room for a queue as long as the path, not more.
constexpr int64_t kVolumeGain = 2;
// A loss beyond the path's own at its rate lowers the rate to no less than this part (percent)
// of what it was, and a probe's bound on what may be in flight to no less than this part of
// what the path holds (the field's multiplicative decrease).
constexpr int64_t kBetaPercent = 70;
// The delivery rate grew when it rose by a quarter; three rounds without that: the path is full.
// A probe (Up) that grew nothing for a round past its first is over.
constexpr int64_t kGrowthPercent = 125;
constexpr int32_t kFlatRounds = 3;
constexpr int32_t kFlatProbeRounds = 2;
// A round trip this much (microseconds) and half an echo's wait above its part over the least
// is a queue, not the round trip's own wobble (a sender that answers an acknowledgement late, a
// path whose delay moves).
constexpr int64_t kRttSlackUsec = 5000;
// A round trip is timed at an echo of an acknowledgement, which the sender puts on all it sends
// within this long (microseconds) of taking it, and the receiver keeps the latest: a measure may
// be that much above the path's own, most often half of it or more (the handshake's, timed at
// once, is not). Round trips below it cannot be told apart: a path whose least is shorter holds,
// as far as the measures tell, what it delivers over this long.
constexpr int64_t kEchoWaitUsec = 15000;
// The path delivering less than this part (eighths) of what was sent: a queue is filling, and
// after a loss, the path's rate is what it delivered. In start-up, a round in which every sample
// showed it, or this many in a row: one sample is no queue where the round trip varies.
constexpr int64_t kFillingEighths = 7;
constexpr int32_t kFillingSamples = 3;
// One sample lowers the rate to no less than this part of it: a link that fell by more is
// followed within a few samples, and one sample that read little (a stall) does not empty it.
constexpr int64_t kMostCut = 8;
// Loss beyond the path's own by this much (per million), or by as much again, and beyond
// three standard deviations of chance, is the path overfilled.
constexpr int64_t kLossMarginPpm = 20000;
// The path's own loss, measured round by round, rises by at most this much a round (per
// million): one round that overfilled barely moves it, a lossier path is learnt in seconds. A
// round of fewer packets than this says too little of a loss of a few percent.
constexpr int32_t kOwnLossRisePpm = 2000;
constexpr int64_t kOwnLossPackets = 1000;
// The least round trip holds this long unless seen again: a path that changed is learnt.
constexpr int64_t kMinRttLifeUsec = 10 * kUsecPerSecond;
// A cycle probes after cruising this many rounds, plus up to two more that vary with the time
// (two pools probing together would not learn each other), and within two to three seconds
// where rounds are long: a link that sped up is found within a second or two, and a probe's
// queue is rare enough to leave a lossy link's queue mostly empty.
constexpr int32_t kCruiseRounds = 3;
constexpr int32_t kCruiseSpreadRounds = 3;
constexpr int64_t kProbeWaitUsec = 2 * kUsecPerSecond;
constexpr int64_t kProbeSpreadUsec = kUsecPerSecond;
// Receivers confirm what arrived once a period: data waits up to this long for it.
constexpr int64_t kAckPeriodUsec = 200000;
// The rate is never below this: a pool still learns from what it sends.
constexpr int64_t kLeastRate = 100000;
// A start from a saved path sends at most this many times what the path delivered (a path
// slower since is sent no more than twice its rate), up to the saved rate.
constexpr int64_t kClimbGain = 2;
// Data sent at no less than this part (eighths) of a rate was sent at it, and delivered at no
// less than this part of that, delivered whole: pacing and what one sample counts vary by that
// much.
constexpr int64_t kAtRateEighths = 7;

int64_t MaxBw(const PathState& s) {
    return std::max(s.bw, s.bwBefore);
}

// The rate the phases' gains apply to: the delivery rate, within what the path delivered when it
// last lost at its rate.
int64_t Bw(const PathState& s) {
    return s.bwLo > 0 ? std::min(MaxBw(s), s.bwLo) : MaxBw(s);
}

int64_t Gain(const PathState& s) {
    switch (s.phase) {
        case PathPhase::Startup:
            return kStartupGain;
        case PathPhase::Drain:
            return kDrainGain;
        case PathPhase::Down:
            return kDownGain;
        case PathPhase::Up:
            return s.upGain;
        case PathPhase::Cruise:
        case PathPhase::Refill:
            break;
    }
    return 100;
}

// Bits in flight at `rate` over `usec`.
int64_t Volume(int64_t rate, int64_t usec) {
    return static_cast<int64_t>(static_cast<double>(rate) * static_cast<double>(usec) /
                                kUsecPerSecond);
}

// The least round trip the measures tell apart.
int64_t HeldUsec(const PathState& s) {
    return std::max(s.minRtt, kEchoWaitUsec);
}

// The time over which volumes and rates convert at a measured round trip `rtt`.
int64_t Delay(const PathState& s, int64_t rtt) {
    return std::max(rtt, HeldUsec(s));
}

// What the path holds without a queue.
int64_t Bdp(const PathState& s) {
    return Volume(MaxBw(s), HeldUsec(s));
}

// The most the model may keep in flight; 0: no bound yet. Twice what the path holds, and what
// it delivers over the round trip's wobble; within what it held when a probe last lost.
int64_t VolumeBound(const PathState& s) {
    int64_t bound = s.minRtt > 0 ? kVolumeGain * Bdp(s) + Volume(MaxBw(s), kRttSlackUsec) : 0;
    if (s.inflightHi > 0) bound = bound > 0 ? std::min(bound, s.inflightHi) : s.inflightHi;
    return bound;
}

// `lost` of `delivered` + `lost` packets is more than the path's own loss explains.
bool TooLossy(const PathState& s, int64_t delivered, int64_t lost) {
    const int64_t packets = delivered + lost;
    if (packets <= 0 || lost <= 0) return false;
    const double own = (s.ownLoss < 0 ? kLossMarginPpm : s.ownLoss) / double(kPerMillion);
    const double expected = own * packets;
    const double margin = std::max(own, kLossMarginPpm / double(kPerMillion)) * packets;
    return lost > expected + margin + 3 * std::sqrt(expected + 1);
}

// At a round's end in start-up or Up: whether the delivery rate stayed below a quarter's
// growth for `rounds` rounds.
bool Flat(PathState* s, int32_t rounds) {
    if (Bw(*s) * 100 >= s->fullBw * kGrowthPercent) {
        s->fullBw = Bw(*s);
        s->flatRounds = 0;
        return false;
    }
    return ++s->flatRounds >= rounds;
}

// The round trip the latest data met, queue and all: the lower edge of the measures follows a
// queue late, the latest measure may have waited an echo's wait more.
int64_t RecentRtt(const PathState& s) {
    return std::max(s.rtt, s.newestRtt - kEchoWaitUsec);
}

// The round trip stands above the least by more than its part 1/`part`, the slack and half an
// echo's wait: a queue, not the measures' own wobble.
bool Queued(const PathState& s, int64_t part) {
    const int64_t held = HeldUsec(s);
    return RecentRtt(s) > held + held / part + kRttSlackUsec + kEchoWaitUsec / 2;
}

void StartRound(PathState* s, int64_t at) {
    s->roundStart = at;
    s->roundDelivered = 0;
    s->roundLost = 0;
    s->roundBw = 0;
    s->roundSamples = 0;
    s->roundCalm = false;
    s->roundSlower = false;
}

// A phase begins: its rounds count only what it sends.
void Enter(PathState* s, PathPhase phase, int64_t at) {
    s->phase = phase;
    s->phaseStart = at;
    s->rounds = 0;
    StartRound(s, at);
}

// A probe; one of a cycle's (after Refill) doubles what it offers while the path takes it, one
// from a rate measured before (a start from a saved path, a pool idle since start-up) does not:
// what it was measured at may be close to the path's rate, and a later transfer bursts no more
// than 5/4 above what the path delivered.
void EnterUp(PathState* s, int64_t at, int64_t mostGain) {
    Enter(s, PathPhase::Up, at);
    s->upGain = kUpGain;
    s->upMost = mostGain;
    s->upFrom = s->fullBw = Bw(*s);
    s->flatRounds = 0;
}

// The queue the path held at the newest confirmed data, and what was sent beyond its rate since:
// emptied at `drainGain`, it is gone then.
int64_t QueueGoneAt(const PathState& s, int64_t at, int64_t drainGain) {
    const int64_t bw = Bw(s);
    if (bw <= 0) return at;
    // No more than the path holds at the round trip measured: beyond, the queue dropped.
    const int64_t queued = std::min(Volume(bw, std::max<int64_t>(s.rtt - HeldUsec(s), 0)) +
                                        Volume(std::max<int64_t>(PathRate(s) - bw, 0),
                                               std::max<int64_t>(at - s.newestSentAt, 0)),
                                    Volume(bw, Delay(s, s.rtt)));
    return at + static_cast<int64_t>(static_cast<double>(queued) * kUsecPerSecond /
                                     (static_cast<double>(bw) * (100 - drainGain) / 100));
}

// Below the rate: Drain after start-up until start-up's queue is gone; Down after a probe or a
// loss until the queue is gone, and after Drain, in both cases for a round trip and an
// acknowledgement period at least, by when every session has reported what the queue lost. A
// new cycle of the delivery rate's filter begins (a cycle that measured nothing keeps the last).
void EnterBelow(PathState* s, PathPhase phase, int64_t at) {
    if (s->phase == PathPhase::Drain) s->drainedAt = at;
    int64_t ends = QueueGoneAt(*s, at, phase == PathPhase::Down ? kDownGain : kDrainGain);
    if (phase == PathPhase::Down) ends = std::max(ends, at + s->minRtt + kAckPeriodUsec);
    if (s->phase != PathPhase::Drain && s->bw > 0) {
        s->bwBefore = s->bw;
        s->bw = 0;
    }
    // A probe's end answered what it lost.
    if (s->phase == PathPhase::Startup || s->phase == PathPhase::Up) s->lossFrom = at;
    Enter(s, phase, at);
    s->phaseEnds = ends;
}

void EnterCruise(PathState* s, int64_t at) {
    Enter(s, PathPhase::Cruise, at);
    s->phaseEnds = at + kProbeWaitUsec + at % kProbeSpreadUsec;
}

// The probe begins: it lifts the bound a loss at the path's rate set.
void EnterRefill(PathState* s, int64_t at) {
    Enter(s, PathPhase::Refill, at);
    s->bwLo = 0;
    s->probeSoon = false;
}

// A probe (start-up, Up) lost beyond the path's own: the path held what was in flight then
// (sent over a round trip), its queue included: in flight at most that from now on.
void BoundByProbeLoss(PathState* s, const PathSample& sample) {
    if (sample.appLimited) return;
    s->inflightHi =
        std::max(Volume(sample.sendRate, Delay(*s, sample.rtt)), Bdp(*s) * kBetaPercent / 100);
}

// The path delivered less than 7/8 of what was sent, and lost beyond its own or queued: it took
// what it delivered, and that is its rate now (the link slowed, another flow came); the old
// maximum is forgotten. Each such sample, as the measures of data sent before catch up: sent
// above what the path took (never below the rate, as Down sends), what it delivered is all it
// could; to no less than an eighth of the rate a sample. Not from data sent in Drain, which
// went far below the rate on purpose.
void TakeSlower(PathState* s, const PathSample& sample) {
    const int64_t rate = std::max(Bw(*s), kLeastRate);
    s->bw = s->bwBefore = std::clamp(sample.rate, std::max(rate / kMostCut, kLeastRate), rate);
    s->bwLo = 0;
}

// A loss beyond the path's own at the path's rate, with a queue, while it delivered what was
// sent (another flow's burst, a queue that overflowed briefly): once a round (the losses of a
// round since the last answer), the rate to what the round delivered and no less than 0.7 of it.
void CutByLoss(PathState* s, const PathSample& sample) {
    const int64_t rate = Bw(*s);
    s->bwLo = std::min(rate, std::max(s->roundBw, rate * kBetaPercent / 100));
    s->lossFrom = sample.at;
    StartRound(s, sample.at);
}

// A round trip like the saved path's: more than half of it (a path that much shorter is another,
// and a rate from a path half as long may be twice this one's), and not above it by more than a
// quarter and the slack, as the model's own queue test, and an echo's wait: longer is a queue or
// another path.
bool LikeSaved(const PathState& s, int64_t rtt) {
    return rtt * 2 > s.savedRtt &&
           rtt <= s.savedRtt + s.savedRtt / 4 + kRttSlackUsec + kEchoWaitUsec;
}

// A sample of data the path delivered at the rate it was sent.
bool DeliveredAsSent(const PathSample& sample) {
    return !sample.appLimited && sample.rate * 8 >= sample.sendRate * kAtRateEighths;
}

// A start from a saved path takes a sample, before its phase does: the first round trip
// measured decides whether the saved path is used, once the path delivered what was sent and
// lost no more than its own;
// a round trip unlike the saved one refuses it; the saved rate delivered confirms it: the
// cycle's probe, which finds what the path takes beyond it. True when it moved the model on.
bool StepResume(PathState* s, const PathSample& sample, bool lossy) {
    if (s->phase != PathPhase::Startup) return false;
    switch (s->resume) {
        case PathResume::Reconnoitre:
        case PathResume::Climb:
            if (sample.rtt > 0 && !LikeSaved(*s, s->rtt)) {
                s->resume = PathResume::Refused;
            } else if (s->resume == PathResume::Reconnoitre) {
                if (sample.rtt > 0 && !lossy && DeliveredAsSent(sample))
                    s->resume = PathResume::Climb;
            } else if (s->bw * 8 >= s->savedRate * kAtRateEighths) {
                s->resume = PathResume::None;
                EnterUp(s, sample.at, kUpGain);
                return true;
            }
            break;
        case PathResume::None:
        case PathResume::Refused:
            break;
    }
    return false;
}

void TakeRtt(PathState* s, const PathSample& sample) {
    if (sample.rtt <= 0) return;
    s->newestRtt = sample.rtt;
    // Falls at once, rises by a quarter of the way: the lower edge of the measures.
    s->rtt = s->rtt > 0 && sample.rtt > s->rtt ? s->rtt + (sample.rtt - s->rtt) / 4 : sample.rtt;
    if (s->minRtt == 0 || sample.rtt <= s->minRtt || sample.at - s->minRttAt > kMinRttLifeUsec) {
        s->minRtt = sample.rtt;
        s->minRttAt = sample.at;
    }
}

// A round ends: its loss tells the path's own when it had no queue while not probing (a queue
// that drops is no loss of the path's own).
void EndRound(PathState* s, int64_t at) {
    const bool own = s->phase != PathPhase::Up && !Queued(*s, 8);
    const int64_t packets = s->roundDelivered + s->roundLost;
    if (own && packets >= kOwnLossPackets) {
        const int32_t loss = static_cast<int32_t>(s->roundLost * kPerMillion / packets);
        s->ownLoss = s->ownLoss < 0 ? loss : std::min(loss, s->ownLoss + kOwnLossRisePpm);
    }
    ++s->rounds;
    StartRound(s, at);
}

// What one sample showed beside the model's counts.
struct Signals {
    bool lossy = false;        // the round lost beyond the path's own
    bool sampleLossy = false;  // and so did the sample
    bool queued = false;       // the round trip stands an eighth above the least
    bool longQueue = false;    // a quarter above
    bool slower = false;       // the path delivered less than 7/8 of what was sent
    bool filling = false;      // slower with a queue
    bool roundEnds = false;    // the sample measured only data sent in this round
};

// The phase takes a sample.
void StepPhase(PathState* state, const PathSample& sample, const Signals& g) {
    PathState& s = *state;
    switch (s.phase) {
        case PathPhase::Startup:
            if (g.lossy) {
                // Sessions still starting measure what the path delivered at the least; the
                // first cruise probes after a round to find the rest.
                s.bw = std::max(s.bw, sample.rate);
                s.probeSoon = s.fullBw == 0;
                BoundByProbeLoss(&s, sample);
                if (s.resume != PathResume::None) s.resume = PathResume::Refused;
                EnterBelow(&s, PathPhase::Drain, sample.at);
            } else if ((!s.roundCalm && s.roundSamples >= kFillingSamples) ||
                       (g.roundEnds && s.roundSamples > 0 &&
                        (Flat(&s, kFlatRounds) || !s.roundCalm))) {
                if (!s.roundCalm && s.resume != PathResume::None) s.resume = PathResume::Refused;
                EnterBelow(&s, PathPhase::Drain, sample.at);
            }
            break;
        case PathPhase::Drain:
        case PathPhase::Down:
        case PathPhase::Cruise:
        case PathPhase::Refill:
            if (g.slower && (g.sampleLossy || g.longQueue) && s.phase != PathPhase::Drain &&
                sample.sentFrom >= s.drainedAt) {
                TakeSlower(&s, sample);
                // The queue drains below the rate before the cycle goes on.
                if (s.phase == PathPhase::Cruise || s.phase == PathPhase::Refill)
                    EnterBelow(&s, PathPhase::Down, sample.at);
            } else if ((s.phase == PathPhase::Drain || s.phase == PathPhase::Down) && !g.queued &&
                       sample.sentFrom >= s.phaseStart &&
                       sample.at >= s.phaseStart + s.minRtt + kAckPeriodUsec) {
                // The queue below the rate emptied (data sent since shows none): on.
                if (s.phase == PathPhase::Drain) {
                    EnterBelow(&s, PathPhase::Down, sample.at);
                } else {
                    EnterCruise(&s, sample.at);
                }
            } else if (g.lossy && g.queued) {
                // (A loss without a queue is the path's own: it is learnt round by round.)
                CutByLoss(&s, sample);
                if (s.phase == PathPhase::Cruise || s.phase == PathPhase::Refill)
                    EnterBelow(&s, PathPhase::Down, sample.at);
            } else if (g.roundEnds && s.phase == PathPhase::Refill) {
                EnterUp(&s, sample.at, kMostUpGain);
            } else if (g.roundEnds && s.phase == PathPhase::Cruise &&
                       s.rounds + 1 >=
                           (s.probeSoon ? 1 : kCruiseRounds + s.phaseStart % kCruiseSpreadRounds)) {
                EnterRefill(&s, sample.at);
            }
            break;
        case PathPhase::Up:
            // A probe ends on a loss beyond the path's own, on a queue (filling, or a round trip
            // a quarter above the least), or when it stops finding more.
            if (g.lossy) BoundByProbeLoss(&s, sample);
            if (g.slower && (g.sampleLossy || g.longQueue) && sample.sentFrom >= s.drainedAt)
                TakeSlower(&s, sample);
            if (g.lossy || g.filling || g.longQueue ||
                (g.roundEnds && s.roundSamples > 0 && Flat(&s, kFlatProbeRounds))) {
                EnterBelow(&s, PathPhase::Down, sample.at);
            } else if (g.roundEnds && s.roundSamples > 0) {
                // The path took what the round offered above the rate (7/8 of it delivered) without
                // a queue: twice as much above the rate, up to twice the rate.
                if (!s.roundSlower && !g.queued &&
                    Bw(s) * 800 >= s.upFrom * s.upGain * kAtRateEighths)
                    s.upGain = std::min(s.upGain + (s.upGain - 100), s.upMost);
                s.upFrom = Bw(s);
                // Bound by what the path held when it last lost, and losing no more: it takes
                // more, as much more as the probe offers.
                if (s.inflightHi > 0) s.inflightHi = s.inflightHi * s.upGain / 100;
            }
            break;
    }
}

}  // namespace

void PassTime(PathState* state, int64_t now) {
    PathState& s = *state;
    if (now < s.phaseEnds) return;
    switch (s.phase) {
        case PathPhase::Drain:
            EnterBelow(&s, PathPhase::Down, now);
            break;
        case PathPhase::Down:
            EnterCruise(&s, now);
            break;
        case PathPhase::Cruise:
            EnterRefill(&s, now);
            break;
        default:
            break;
    }
}

void TakePathSample(PathState* state, const PathSample& sample) {
    PathState& s = *state;
    PassTime(state, sample.at);
    TakeRtt(&s, sample);
    s.newestSentAt = std::max(s.newestSentAt, sample.sentAt);
    // In start-up a sample of sessions that sent less than their shares (their own start) says
    // nothing of the path; later one raises a rate that was measured lower.
    if (!sample.appLimited || (s.phase != PathPhase::Startup && sample.rate > MaxBw(s)))
        s.bw = std::max(s.bw, sample.rate);
    // What the data sent since the last answer to a loss lost.
    if (sample.sentFrom >= s.lossFrom) {
        s.roundDelivered += std::max<int64_t>(sample.delivered, 0);
        s.roundLost += std::max<int64_t>(sample.lost, 0);
    }
    Signals signals;
    signals.lossy = TooLossy(s, s.roundDelivered, s.roundLost);
    signals.sampleLossy = TooLossy(s, sample.delivered, sample.lost);
    signals.queued = Queued(s, 8);
    signals.longQueue = Queued(s, 4);
    signals.slower = !sample.appLimited && sample.rate * 8 < sample.sendRate * kFillingEighths;
    signals.filling = signals.queued && signals.slower;
    signals.roundEnds = sample.sentFrom >= s.roundStart;
    if (!sample.appLimited) {
        s.roundBw = std::max(s.roundBw, sample.rate);
        ++s.roundSamples;
        s.roundCalm = s.roundCalm || !signals.filling;
        s.roundSlower = s.roundSlower || signals.slower;
    }
    // Delivering more than the bound's worth without a queue and without loss: the path takes more.
    const int64_t held = HeldUsec(s);
    if (!signals.lossy && s.inflightHi > 0 && Volume(sample.rate, held) > s.inflightHi)
        s.inflightHi = Volume(sample.rate, held);
    if (!StepResume(&s, sample, signals.sampleLossy)) StepPhase(&s, sample, signals);
    // The round ends unless a new phase or a cut began another.
    if (sample.sentFrom >= s.roundStart) EndRound(&s, sample.at);
}

int64_t PathRate(const PathState& state) {
    const int64_t bw = MaxBw(state);
    if (bw <= 0) return kLeastRate;
    int64_t rate = Bw(state) * Gain(state) / 100;
    if (state.phase == PathPhase::Startup && state.resume == PathResume::Climb)
        rate = std::min(state.savedRate, bw * kClimbGain);
    // Over the round trip the latest data met, queue and all (the lower edge follows it late).
    const int64_t bound = VolumeBound(state);
    if (bound > 0) {
        const int64_t delay = Delay(state, RecentRtt(state));
        rate = std::min(rate, static_cast<int64_t>(static_cast<double>(bound) * kUsecPerSecond /
                                                   static_cast<double>(delay)));
    }
    return std::max(rate, kLeastRate);
}

void ResumePath(PathState* state, int64_t now) {
    state->newestSentAt = now;
    if (MaxBw(*state) <= 0) {
        Enter(state, PathPhase::Startup, now);
    } else if (state->phase == PathPhase::Startup) {
        // What start-up measured is below the path's rate, likely: probe on from it.
        state->resume = PathResume::None;
        EnterUp(state, now, kUpGain);
    } else {
        EnterCruise(state, now);
    }
}

bool ResumeSaved(PathState* state, const SavedPath& saved, int64_t coldStart) {
    if (saved.minRtt <= 0 || saved.rate <= coldStart * kClimbGain) return false;
    state->resume = PathResume::Reconnoitre;
    state->savedRate = saved.rate;
    state->savedRtt = saved.minRtt;
    return true;
}

bool PathToKeep(const PathState& state, SavedPath* kept) {
    *kept = SavedPath{};
    if (state.phase != PathPhase::Startup && state.minRtt > 0) {
        *kept = SavedPath{Bw(state), state.minRtt};
        return true;
    }
    return state.resume == PathResume::Refused;
}

}  // namespace Norix
