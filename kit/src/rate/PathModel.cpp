#include "rate/PathModel.h"

#include <algorithm>
#include <cmath>

namespace Norix {
namespace {

constexpr int64_t kUsecPerSecond = 1000000;
constexpr int64_t kUsecPerMs = 1000;

// ProbeBW_UP's pacing gain, percent; BBRPacingMarginPercent.
constexpr int64_t kUpPacingGain = 125;
constexpr int64_t kPacingMarginPercent = 1;

// BBRLossThresh, BBRBeta, BBRHeadroom; BBRStartupFullLossCnt packets lost in a round at least.
constexpr int64_t kLossThreshPercent = 2;
constexpr int64_t kBetaPercent = 70;
constexpr int64_t kHeadroomPercent = 15;
constexpr int64_t kStartupFullLossPackets = 6;
constexpr int64_t kPerMillion = 1000000;
// The path's own loss rises by at most this much a round (per million), learnt from rounds of
// this many packets at least.
constexpr int32_t kOwnLossRisePpm = 5000;
constexpr int64_t kOwnLossPackets = 200;
// BBRCheckFullBWReached: the rate grew when it rose by a quarter; three rounds without.
constexpr int64_t kFullBwGrowthPercent = 125;
constexpr int32_t kFullBwRounds = 3;
// The min-RTT filter, ProbeRTT's interval and how long it holds its volume.
constexpr int64_t kMinRttFilterUsec = 10 * kUsecPerSecond;
constexpr int64_t kProbeRttIntervalUsec = 5 * kUsecPerSecond;
constexpr int64_t kProbeRttDurationUsec = 200 * kUsecPerMs;
// BBRPickProbeWait: two seconds and up to one more; BBRIsRenoCoexistenceProbeTime: at most 63
// rounds, of packets of a datagram's blocks.
constexpr int64_t kProbeWaitUsec = 2 * kUsecPerSecond;
constexpr int64_t kProbeWaitSpreadUsec = kUsecPerSecond;
constexpr int32_t kMostRenoRounds = 63;
constexpr int64_t kPacketBits = 1316 * 8;
constexpr int32_t kMostUpRounds = 30;
// A round trip is timed at an echo of an acknowledgement, which the sender puts on all it sends
// within this long of taking it: a measure may be that much above the path's own, and round
// trips below it cannot be told apart.
constexpr int64_t kEchoWaitUsec = 15 * kUsecPerMs;
// The rate is never below this: a pool still learns from what it sends.
constexpr int64_t kLeastRate = 100000;
// A start from a saved path sends at most this many times what the path delivered (a path
// slower since is sent no more than twice its rate), up to the saved rate.
constexpr int64_t kClimbGain = 2;
// Data delivered at no less than this part (eighths) of the rate it was sent at was delivered
// whole: pacing and what one sample counts vary by that much.
constexpr int64_t kAtRateEighths = 7;

// What bounds a phase's window from above (BBRBoundCwndForModel).
enum class UpperBound { None, InflightHi, WithHeadroom };

// Each phase as the draft sets it: its pacing and window gains (percent), its upper bound, and
// whether it probes (BBRIsProbingBW: no lower bounds then).
struct PhaseTraits {
    int64_t pacingGain;
    int64_t cwndGain;
    UpperBound bound;
    bool probing;
};
constexpr PhaseTraits kPhases[] = {
    {277, 200, UpperBound::None, true},                  // Startup
    {35, 200, UpperBound::None, false},                  // Drain
    {90, 200, UpperBound::InflightHi, false},            // ProbeBW_DOWN
    {100, 200, UpperBound::WithHeadroom, false},         // ProbeBW_CRUISE
    {100, 200, UpperBound::InflightHi, true},            // ProbeBW_REFILL
    {kUpPacingGain, 225, UpperBound::InflightHi, true},  // ProbeBW_UP
    {100, 50, UpperBound::WithHeadroom, false},          // ProbeRTT
};
const PhaseTraits& Traits(PathPhase phase) {
    return kPhases[static_cast<int>(phase)];
}
// Bits in flight at `rate` over `usec`.
int64_t Volume(int64_t rate, int64_t usec) {
    return static_cast<int64_t>(static_cast<double>(rate) * static_cast<double>(usec) /
                                kUsecPerSecond);
}

int64_t HeldUsec(const PathState& s) {
    return std::max(s.minRtt, kEchoWaitUsec);
}

// What a measured round trip says of the path: less an echo's wait, no less than the least.
int64_t PathRtt(const PathState& s, int64_t rtt) {
    return std::max(rtt - kEchoWaitUsec, HeldUsec(s));
}

// BBRBoundBWForModel.
int64_t Bw(const PathState& s) {
    return std::min(MaxBw(s), s.bwLo);
}

// BBRBDPMultiple.
int64_t Bdp(const PathState& s, int64_t bw, int64_t gainPercent) {
    return Volume(bw, HeldUsec(s)) * gainPercent / 100;
}

// What was in flight when a sample's data was sent, its queue included (Little's law): as
// measured, for the bounds; less an echo's wait, for whether a queue is gone.
int64_t TxInflight(const PathState& s, const PathSample& sample) {
    return Volume(sample.sendRate, std::max(sample.rtt, HeldUsec(s)));
}

int64_t QueuedInflight(const PathState& s, const PathSample& sample) {
    return Volume(sample.sendRate, PathRtt(s, sample.rtt));
}

// A loss beyond the path's own by the draft's threshold and by more than chance (three
// standard deviations): the path overfilled. A sample is one session's round, of few packets.
bool TooLossy(const PathState& s, int64_t lost, int64_t delivered) {
    const double packets = static_cast<double>(lost + delivered);
    const double own = std::max(s.ownLossPpm, 0) / double(kPerMillion);
    return static_cast<double>(lost) >
           packets * (own + kLossThreshPercent / 100.0) + 3 * std::sqrt(packets * own + 1);
}

// A sample of data the path delivered at the rate it was sent (whatever it lost of its own).
bool DeliveredAsSent(const PathSample& sample) {
    return sample.rate * 8 >= sample.sendRate * kAtRateEighths;
}

// At a round's end: its loss is the path's own when it met no queue, did not probe and was
// delivered at the rate it was sent: a queue that drops takes no more than the path's rate, and
// on a path shorter than an echo's wait its queue is not seen in the round trip. The own loss
// rises by at most a step a round, so that one round that overfilled barely moves it, and a
// round of few packets tells too little.
void LearnOwnLoss(PathState* s, const PathSample& sample) {
    const int64_t packets = s->roundLost + s->roundDelivered;
    if (s->phase == PathPhase::Up || packets < kOwnLossPackets || !DeliveredAsSent(sample) ||
        PathRtt(*s, s->rtt) > HeldUsec(*s) * 9 / 8)
        return;
    const auto loss = static_cast<int32_t>(s->roundLost * kPerMillion / packets);
    s->ownLossPpm = s->ownLossPpm < 0 ? loss : std::min(loss, s->ownLossPpm + kOwnLossRisePpm);
}

int64_t InflightWithHeadroom(const PathState& s) {
    if (s.inflightHi == kNoPathBound) return kNoPathBound;
    return s.inflightHi - std::max(s.inflightHi * kHeadroomPercent / 100, kPacketBits);
}

// BBRSetCwnd with BBRBoundCwndForModel: the most the model keeps in flight.
int64_t Cwnd(const PathState& s) {
    const PhaseTraits& phase = Traits(s.phase);
    const int64_t hi = phase.bound == UpperBound::InflightHi     ? s.inflightHi
                       : phase.bound == UpperBound::WithHeadroom ? InflightWithHeadroom(s)
                                                                 : kNoPathBound;
    return std::min(Bdp(s, Bw(s), phase.cwndGain),
                    std::max(std::min(hi, s.inflightLo), 4 * kPacketBits));
}

// The rate the window allows over the round trip the latest data met.
int64_t CwndRate(const PathState& s) {
    return static_cast<int64_t>(static_cast<double>(Cwnd(s)) * kUsecPerSecond /
                                static_cast<double>(PathRtt(s, s.rttAhead)));
}

void StartRound(PathState* s, int64_t at) {
    s->roundStart = at;
}

void Enter(PathState* s, PathPhase phase, int64_t at) {
    s->phase = phase;
    s->phaseStart = at;
    StartRound(s, at);
}

void ResetLatest(PathState* s) {
    s->bwLatest = s->inflightLatest = s->roundLost = s->roundDelivered = 0;
}

void ResetLowerBounds(PathState* s) {
    s->bwLo = s->inflightLo = kNoPathBound;
}

// BBRPickProbeWait: when Down and Cruise probe, from the time Down began (its spread from that
// time: two pools probing together would not learn each other).
int64_t ProbeAt(const PathState& s) {
    return s.phaseStart + kProbeWaitUsec + s.phaseStart % kProbeWaitSpreadUsec;
}

// BBRStartProbeBW_DOWN.
void StartDown(PathState* s, int64_t at) {
    ResetLatest(s);
    s->rounds = static_cast<int32_t>(at / kUsecPerMs % 2);
    s->advanceFilter = true;
    Enter(s, PathPhase::Down, at);
}

void StartRefill(PathState* s, int64_t at) {
    ResetLowerBounds(s);
    Enter(s, PathPhase::Refill, at);
}

void StartUp(PathState* s, int64_t at, int64_t rate) {
    s->fullBw = rate;
    s->fullBwCount = 0;
    s->rounds = 0;
    Enter(s, PathPhase::Up, at);
}

// BBRCheckTimeToProbeBW: after as many rounds as a Reno flow's window (the probe wait passes in
// PassTime, before each sample).
bool CheckTimeToProbeBW(PathState* s, int64_t at) {
    const int64_t renoRounds =
        std::min<int64_t>(Bdp(*s, Bw(*s), 100) / kPacketBits, kMostRenoRounds);
    if (s->rounds < renoRounds) return false;
    StartRefill(s, at);
    return true;
}

// ExitProbeRTT: on to Cruise, or start-up again if it had not filled the pipe.
void ExitProbeRtt(PathState* s, int64_t at) {
    s->probeRttMinAt = s->probeRttDoneAt = at;
    ResetLowerBounds(s);
    if (s->filledPipe) {
        StartDown(s, at);
        s->phase = PathPhase::Cruise;
    } else {
        Enter(s, PathPhase::Startup, at);
    }
}

// BBRCheckFullBWReached, at a round's end.
void CheckFullBwReached(PathState* s, const PathSample& sample, bool roundEnds) {
    if (s->fullBwCount >= kFullBwRounds || !roundEnds || sample.appLimited) return;
    if (s->bwLatest * 100 >= s->fullBw * kFullBwGrowthPercent) {
        s->fullBw = s->bwLatest;
        s->fullBwCount = 0;
        return;
    }
    if (++s->fullBwCount >= kFullBwRounds) s->filledPipe = true;
}

// BBRIsInflightTooHigh.
bool InflightTooHigh(const PathState& s, const PathSample& sample) {
    return TooLossy(s, sample.lost, sample.delivered);
}

// BBRCheckStartupDone with BBRCheckStartupHighLoss; a start from a saved path that ends here
// proved the saved path wrong.
void CheckStartupDone(PathState* s, const PathSample& sample, bool roundEnds) {
    if (s->phase != PathPhase::Startup) return;
    if (roundEnds && s->roundLost >= kStartupFullLossPackets &&
        TooLossy(*s, s->roundLost, s->roundDelivered)) {
        s->filledPipe = true;
        s->inflightHi = std::max(Bdp(*s, MaxBw(*s), 100), s->inflightLatest);
    }
    if (!s->filledPipe) return;
    if (s->resume != PathResume::None) s->resume = PathResume::Refused;
    s->answeredAt = sample.at;
    Enter(s, PathPhase::Drain, sample.at);
}

// BBRCheckDrainDone: what data sent in Drain met in flight is what the path holds.
void CheckDrainDone(PathState* s, const PathSample& sample) {
    if (s->phase == PathPhase::Drain && sample.sentFrom >= s->phaseStart &&
        QueuedInflight(*s, sample) <= Bdp(*s, MaxBw(*s), 100))
        StartDown(s, sample.at);
}

// BBRAdaptUpperBounds, with BBRHandleInflightTooHigh and BBRProbeInflightHiUpward.
void AdaptUpperBounds(PathState* s, const PathSample& sample, bool roundEnds) {
    if (s->advanceFilter && roundEnds && !sample.appLimited) {
        // BBRAdvanceMaxBwFilter: a new probe cycle.
        s->bwBefore = s->bw;
        s->bw = 0;
        s->advanceFilter = false;
    }
    if (InflightTooHigh(*s, sample)) {
        if (!sample.appLimited && sample.sentFrom >= s->answeredAt)
            s->inflightHi =
                std::max(TxInflight(*s, sample), Bdp(*s, Bw(*s), 100) * kBetaPercent / 100);
        if (s->phase == PathPhase::Up) StartDown(s, sample.at);
        return;
    }
    s->inflightHi = std::max(s->inflightHi, TxInflight(*s, sample));
    // Up while the window held the rate: inflightHi grows 1, 2, 4... packets a round of Up.
    if (s->phase == PathPhase::Up && roundEnds && Cwnd(*s) >= s->inflightHi &&
        CwndRate(*s) < Bw(*s) * kUpPacingGain / 100) {
        s->inflightHi += kPacketBits << std::clamp(s->rounds - 1, 0, kMostUpRounds);
    }
}

// BBRUpdateProbeBWCyclePhase.
void UpdateProbeBwCyclePhase(PathState* s, const PathSample& sample, bool roundEnds) {
    if (!s->filledPipe) return;
    AdaptUpperBounds(s, sample, roundEnds);
    switch (s->phase) {
        case PathPhase::Down:
            if (CheckTimeToProbeBW(s, sample.at)) break;
            // BBRCheckTimeToCruise: data sent in Down met no queue.
            if (sample.sentFrom >= s->phaseStart &&
                QueuedInflight(*s, sample) <= InflightWithHeadroom(*s) &&
                QueuedInflight(*s, sample) <= Bdp(*s, MaxBw(*s), 100))
                s->phase = PathPhase::Cruise;
            break;
        case PathPhase::Cruise:
            CheckTimeToProbeBW(s, sample.at);
            break;
        case PathPhase::Refill:
            if (roundEnds) StartUp(s, sample.at, sample.rate);
            break;
        case PathPhase::Up:
            // The draft's earlier Up exit (its version 02): data sent in the probe met a queue of
            // a quarter of what the path holds, so the path took no more.
            if (sample.sentFrom >= s->phaseStart &&
                QueuedInflight(*s, sample) > Bdp(*s, MaxBw(*s), kUpPacingGain)) {
                StartDown(s, sample.at);
            } else if (Cwnd(*s) >= s->inflightHi && CwndRate(*s) < Bw(*s) * kUpPacingGain / 100) {
                s->fullBw = sample.rate;
                s->fullBwCount = 0;
            } else if (s->fullBwCount >= kFullBwRounds) {
                StartDown(s, sample.at);
            }
            break;
        default:
            break;
    }
}

// BBRAdaptLowerBoundsFromCongestion, once a round that lost, while not probing.
void AdaptLowerBounds(PathState* s) {
    if (Traits(s->phase).probing || !TooLossy(*s, s->roundLost, s->roundDelivered)) return;
    if (s->bwLo == kNoPathBound) s->bwLo = MaxBw(*s);
    if (s->inflightLo == kNoPathBound) s->inflightLo = Cwnd(*s);
    s->bwLo = std::max(s->bwLatest, s->bwLo * kBetaPercent / 100);
    s->inflightLo = std::max(s->inflightLatest, s->inflightLo * kBetaPercent / 100);
}

// BBRModulateCwndForRecovery: a loss starts recovery, in which the rate is what the path
// delivers, sample by sample; data sent since it began and confirmed without a loss ends it
// (BBRRestoreCwnd: the model's rate, under the lower bounds, again).
void ModulateForRecovery(PathState* s, const PathSample& sample) {
    const bool lossy = TooLossy(*s, sample.lost, sample.delivered);
    // (Start-up stays in recovery: its rate would be the pool's start again.)
    if (s->recoveryAt > 0 && sample.sentFrom >= s->recoveryAt && !lossy &&
        s->phase != PathPhase::Startup) {
        s->recoveryAt = s->conserveRate = 0;
        return;
    }
    if (s->recoveryAt == 0 && !lossy) return;
    if (s->recoveryAt == 0 || (lossy && sample.sentFrom >= s->recoveryAt))
        s->recoveryAt = sample.at;
    // Past recovery's first round the window grows by what is delivered (twice it a round).
    s->conserveRate = sample.sentFrom >= s->recoveryAt ? 2 * sample.rate : sample.rate;
}

// BBRUpdateMinRTT: true when ProbeRTT's filter expired.
bool UpdateMinRtt(PathState* s, const PathSample& sample) {
    const bool expired = sample.at > s->probeRttMinAt + kProbeRttIntervalUsec;
    if (sample.rtt <= 0) return expired;
    s->rtt = sample.rtt;
    s->rttAhead = static_cast<int64_t>(
        static_cast<double>(sample.rtt) *
        std::clamp(double(sample.sendRate) / std::max<int64_t>(sample.rate, 1), 1.0, 2.0));
    if (sample.rtt < s->probeRttMin || expired) {
        s->probeRttMin = sample.rtt;
        s->probeRttMinAt = sample.at;
    } else if (sample.rtt <= s->probeRttMin + kEchoWaitUsec) {
        // Seen again, as far as a measure at an echo tells: no queue stands.
        s->probeRttMinAt = sample.at;
    }
    if (s->minRtt == 0 || s->probeRttMin < s->minRtt ||
        sample.at > s->minRttAt + kMinRttFilterUsec) {
        s->minRtt = s->probeRttMin;
        s->minRttAt = s->probeRttMinAt;
    }
    return expired;
}

// BBRCheckProbeRTT with BBRHandleProbeRTT: once in flight fell to ProbeRTT's window, it holds
// 200 ms and a round (BBRCheckProbeRTTDone in PassTime, before each sample).
void CheckProbeRtt(PathState* s, const PathSample& sample, bool expired) {
    if (s->phase != PathPhase::ProbeRtt && expired && s->minRtt > 0) {
        s->probeRttDoneAt = 0;
        s->advanceFilter = true;
        Enter(s, PathPhase::ProbeRtt, sample.at);
        return;
    }
    // Sent at ProbeRTT's window over the round trip, data keeps no more in flight: the first
    // confirmed is the draft's inflight at the window (a measure of it wobbles around it).
    if (s->phase != PathPhase::ProbeRtt || s->probeRttDoneAt != 0 ||
        sample.sentFrom < s->phaseStart)
        return;
    s->probeRttDoneAt = sample.at + kProbeRttDurationUsec;
    s->rounds = 0;
    StartRound(s, sample.at);
}

// A round trip like the saved path's: more than half of it, and not above it by more than a
// quarter and an echo's wait and 5 ms: longer is a queue or another path.
bool LikeSaved(const PathState& s, int64_t rtt) {
    return rtt * 2 > s.savedRtt && rtt <= s.savedRtt + s.savedRtt / 4 + kEchoWaitUsec + 5000;
}

// A start from a saved path takes a sample before start-up does: the first round trip measured
// decides whether the saved path is used, once the path delivered what was sent and lost no more
// than the draft's threshold; the saved rate delivered confirms it (ProbeBW_UP). True when it
// moved the model on.
bool StepResume(PathState* s, const PathSample& sample) {
    if (s->phase != PathPhase::Startup || sample.rtt <= 0) return false;
    if (s->resume != PathResume::Reconnoitre && s->resume != PathResume::Climb) return false;
    if (!LikeSaved(*s, sample.rtt)) {
        s->resume = PathResume::Refused;
    } else if (s->resume == PathResume::Reconnoitre) {
        if (!InflightTooHigh(*s, sample) && !sample.appLimited && DeliveredAsSent(sample))
            s->resume = PathResume::Climb;
    } else if (MaxBw(*s) * 8 >= s->savedRate * kAtRateEighths) {
        s->resume = PathResume::None;
        s->filledPipe = true;
        StartUp(s, sample.at, sample.rate);
        return true;
    }
    return false;
}

// BBRHandleProbeRTT marks what ProbeRTT sends app-limited: data sent in it, before its hold
// ended.
PathSample MarkProbeRtt(const PathState& s, PathSample sample) {
    sample.appLimited = sample.appLimited ||
                        (s.phase == PathPhase::ProbeRtt && sample.sentAt >= s.phaseStart) ||
                        sample.sentFrom < s.probeRttDoneAt;
    return sample;
}

}  // namespace

int64_t MaxBw(const PathState& state) {
    return std::max(state.bw, state.bwBefore);
}

void PassTime(PathState* state, int64_t now) {
    PathState& s = *state;
    if (s.phase == PathPhase::Down || s.phase == PathPhase::Cruise) {
        if (now >= ProbeAt(s)) StartRefill(&s, now);
    } else if (s.phase == PathPhase::ProbeRtt && s.probeRttDoneAt > 0 && s.rounds > 0 &&
               now >= s.probeRttDoneAt) {
        ExitProbeRtt(&s, now);
    }
}

// BBRUpdateModelAndState, in the draft's order.
void TakePathSample(PathState* state, const PathSample& taken) {
    PathState& s = *state;
    const PathSample sample = MarkProbeRtt(s, taken);
    PassTime(state, sample.at);
    // BBRUpdateRound.
    const bool roundEnds = sample.sentFrom >= s.roundStart;
    if (roundEnds) {
        ++s.rounds;
        StartRound(&s, sample.at);
    }
    // BBRUpdateLatestDeliverySignals, BBRUpdateMaxBw.
    s.bwLatest = std::max(s.bwLatest, sample.rate);
    s.inflightLatest =
        std::max(s.inflightLatest, Volume(sample.rate, std::max(sample.rtt, HeldUsec(s))));
    // (Start-up's losses, confirmed as it drains, were answered as it ended.)
    if (sample.sentFrom >= s.answeredAt) {
        s.roundLost += std::max<int64_t>(sample.lost, 0);
        s.roundDelivered += std::max<int64_t>(sample.delivered, 0);
    }
    if (!sample.appLimited || sample.rate >= MaxBw(s)) s.bw = std::max(s.bw, sample.rate);
    // BBRUpdateCongestionSignals.
    if (roundEnds) {
        LearnOwnLoss(&s, sample);
        AdaptLowerBounds(&s);
    }
    CheckFullBwReached(&s, sample, roundEnds);
    if (!StepResume(&s, sample)) {
        CheckStartupDone(&s, sample, roundEnds);
        CheckDrainDone(&s, sample);
        UpdateProbeBwCyclePhase(&s, sample, roundEnds);
    }
    CheckProbeRtt(&s, sample, UpdateMinRtt(&s, sample));
    ModulateForRecovery(&s, sample);
    // BBRAdvanceLatestDeliverySignals.
    if (roundEnds) ResetLatest(&s);
}

int64_t PathRate(const PathState& state) {
    const int64_t bw = MaxBw(state);
    if (bw <= 0) return kLeastRate;
    int64_t rate =
        Bw(state) * Traits(state.phase).pacingGain / 100 * (100 - kPacingMarginPercent) / 100;
    if (state.phase == PathPhase::Startup && state.resume == PathResume::Climb)
        rate = std::min(state.savedRate, bw * kClimbGain);
    if (state.minRtt > 0) rate = std::min(rate, CwndRate(state));
    if (state.recoveryAt > 0) rate = std::min(rate, state.conserveRate);
    return std::max(rate, kLeastRate);
}

void ResumePath(PathState* state, int64_t now) {
    state->probeRttMinAt = now;
    ResetLatest(state);
    if (MaxBw(*state) <= 0) {
        Enter(state, PathPhase::Startup, now);
    } else if (state->phase == PathPhase::Startup) {
        // What start-up measured is below the path's rate, likely: probe on from it.
        state->resume = PathResume::None;
        state->filledPipe = true;
        StartUp(state, now, MaxBw(*state));
    } else {
        StartDown(state, now);
        state->phase = PathPhase::Cruise;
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
