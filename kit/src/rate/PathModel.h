// The model of the path that the UDP sessions of one pool share (RatePool): the IETF BBR
// draft (draft-ietf-ccwg-bbr), function for function, fed one sample per acknowledgement of any
// session (PathSample) and time (PassTime); it answers the rate the sessions may send together
// (PathRate). The draft's functions here:
// - BBRUpdateModelAndState: TakePathSample, in the draft's order.
// - BBRUpdateLatestDeliverySignals, BBRAdvanceLatestDeliverySignals: bwLatest,
//   inflightLatest, the round's loss, reset at each round's end (ResetLatest).
// - BBRUpdateMaxBw and the max-bandwidth filter over two probe cycles: bw (this cycle),
//   bwBefore (the one before); BBRAdvanceMaxBwFilter at the first round of ProbeBW_DOWN.
// - BBRCheckStartupDone, BBRCheckFullBWReached (a quarter's growth, three rounds),
//   BBRCheckStartupHighLoss (a round losing above BBRLossThresh, six packets at least).
// - BBRCheckDrainDone: Drain ends once what is in flight is no more than the path holds.
// - BBRUpdateProbeBWCyclePhase: Down (0.9), Cruise (1.0), Refill (1.0, a round, the lower
//   bounds reset), Up (1.25), each phase's gains and bound in one table; BBRCheckTimeToCruise,
//   BBRCheckTimeToProbeBW (BBRPickProbeWait: two to three seconds from Down's start, or
//   BBRIsRenoCoexistenceProbeTime), BBRIsTimeToGoDown.
// - BBRAdaptUpperBounds, BBRIsInflightTooHigh, BBRHandleInflightTooHigh, BBRProbeInflightHiUpward
//   with BBRRaiseInflightHiSlope: inflightHi grows by 1, 2, 4... packets a round of Up.
// - BBRAdaptLowerBoundsFromCongestion: bwLo and inflightLo by beta (0.7) once a round that lost.
// - BBRBoundBWForModel: the model's rate is min(max bw, bwLo); a bound that holds nothing back
//   is the draft's Infinity (kNoPathBound).
// - BBRUpdateMinRTT, BBRCheckProbeRTT, BBRHandleProbeRTT, BBRCheckProbeRTTDone: a 10-s
//   min-RTT filter fed by a 5-s one; ProbeRTT at half the path's volume for 200 ms and a round;
//   data sent in it until its hold ended is app-limited (MarkConnectionAppLimited).
// - BBRModulateCwndForRecovery (packet conservation): from a loss beyond the threshold until
//   data sent since is confirmed without one, the rate is what the path delivered; start-up
//   stays in it (the pool's start rate would otherwise come back).
// - BBRSetPacingRate, BBRSetCwnd, BBRBoundCwndForModel: PathRate. The window is held over the
//   round trip that data sent now meets: the latest measure, grown by the queue it saw fill
//   (sent over delivered), since samples come once a period, not once a packet ("B: A with 1%
//   loss": start-up's overshoot overflowed the queue else).
//
// Where this protocol differs, and so does the model:
// - A sample is one acknowledgement round of one session, its rate what the pool's sessions
//   delivered together (RatePool sums them), its losses the session's own; a round ends at the
//   first sample that measures only data sent after it began: a sample spans an
//   acknowledgement period, and a round of data sent partly before it began shows no growth
//   ("10 Gbit/s, 1 ms, acknowledged every 10 ms" leaves start-up at 0.05 of the link else).
// - The sessions are paced and keep no window: the draft's congestion window bounds the rate
//   instead, as the window over the round trip the latest data met (PathRate); what is in
//   flight is estimated as a sample's send rate over its round trip (Little's law), whose
//   queue it includes, as the draft's inflight does. No extra_acked: acknowledgements that
//   come in bunches hold no sending back.
// - Acknowledgements come once a period: the phases that end at a time (Cruise's and Down's
//   probe wait, ProbeRTT's) end as time passes (PassTime: before each sample and at each tick of
//   the pool), not at a sample; and the pool asks for one a round trip unless the model cruises
//   (RatePool).
// - One round counter serves the phase that counts: rounds since Down began, since Up began,
//   since ProbeRTT's hold began. So Up's inflightHi grows 2^(rounds of Up - 1) packets in a round
//   the window held it back, where the draft doubles only over such rounds: a probe that was not
//   held back at first grows faster once it is. No row needs it; it keeps one counter, not two
//   that never count at once.
// - Round trips are timed at echoes, which wait up to 15 ms at the sender: a path whose least
//   round trip is shorter counts as one of 15 ms, and a measure counts that much less when what
//   is in flight is estimated (a row: "A: 1 Gbit/s, 50 ms" cruises instead of draining for ever).
// - The rate is never 0: at least one that paces and learns.
// - A loss counts (BBRIsInflightTooHigh, the lower bounds, start-up's end) only beyond the
//   path's own, learnt round by round from rounds that met no queue, did not probe and were
//   delivered at the rate they were sent, by the draft's threshold and three standard deviations
//   of chance ("C: A with 3% loss": the plain draft used 0.04 of it; "100 Mbit/s, 1 ms": a
//   queue shorter than an echo's wait is not seen in the round trip, only in what is delivered).
// - Every sample that loses beyond that lowers inflightHi, not only the first of a probe's
//   (bw_probe_samples): "the link falls to 1/10, its queue a round trip of the new rate" and
//   "sixteen sessions joining while the link falls to 1/10" flood the new link else. Losses of
//   data sent before start-up ended, confirmed as it drains, were answered by its end and count
//   in nothing ("loopback: 10 Gbit/s, 1 ms" cruised below half the link for a second else).
// - Up also ends once data sent in it met a queue a quarter of what the path holds, the exit of
//   the draft's earlier version (draft-cardwell-iccrg-bbr-congestion-control-02): "B: A with 1%
//   loss" drops more than 0.5 % of what was sent at the queue else.
// - A round trip within an echo's wait of the least counts as the least seen again, which keeps
//   ProbeRTT away while no queue stands (Linux's BBR: a sample that matches or decreases it):
//   each ProbeRTT halves the rate for 200 ms and a round and starts the probe wait anew, and
//   "the link falls to 1/10 at 3 s and rises again at 6 s" and "a flow that took half the link
//   leaves at 4 s" find the faster link too late else.
// - A start from what an earlier process learnt of the path (ResumeSaved) is no part of the
//   draft: start-up as from cold until the first acknowledged data shows a round trip like the
//   saved one and the path delivering what was sent; then at twice what it delivered, up to the
//   saved rate; once that is delivered, ProbeBW_UP. A round trip unlike the saved one refuses
//   it; a loss ends start-up as from cold.
// - A pool idle between transfers resumes from what it measured (ResumePath): ProbeBW_CRUISE,
//   or ProbeBW_UP when start-up had not found the path's rate; never start-up again.
//
// Pure: no clock, no I/O. Times are microseconds of the caller's monotonic clock, rates bits
// per second, volumes bits. The state is a plain record, so that it can be kept and restored.
#pragma once

#include <cstdint>

namespace Norix {

// What one acknowledgement showed, the pool's sessions summed.
struct PathSample {
    int64_t at = 0;           // when it came
    int64_t sentFrom = 0;     // the data it measures was sent from then
    int64_t sentAt = 0;       // to then, when the newest data it confirms was sent
    int64_t rate = 0;         // what the sessions delivered together, bits per second
    int64_t sendRate = 0;     // at which they sent that data
    int64_t rtt = 0;          // that data's round trip; 0: none measured
    int64_t delivered = 0;    // packets it confirmed
    int64_t lost = 0;         // packets it found lost
    bool appLimited = false;  // the sessions sent less than they were given
};

// Startup, Drain, the four phases of ProbeBW, ProbeRTT.
enum class PathPhase : int32_t { Startup, Drain, Down, Cruise, Refill, Up, ProbeRtt };

// Where a start from a saved path stands (within start-up).
enum class PathResume : int32_t {
    None,         // a cold start, or one whose saved path was confirmed
    Reconnoitre,  // cold until an acknowledgement shows the path like the saved one
    Climb,        // at twice what the path delivers, up to the saved rate
    Refused,      // the path is unlike the saved one: start-up as from cold; not kept
};

// What an earlier process learnt of a path: the rate it delivered and its least round trip.
struct SavedPath {
    int64_t rate = 0;    // bits per second; 0: nothing saved
    int64_t minRtt = 0;  // microseconds
};

// A bound that holds nothing back (the draft's Infinity).
constexpr int64_t kNoPathBound = INT64_MAX;

struct PathState {
    PathPhase phase = PathPhase::Startup;
    int64_t phaseStart = 0;  // the phase began then
    // The max-bandwidth filter: the most delivered in this probe cycle and the one before.
    int64_t bw = 0;
    int64_t bwBefore = 0;
    bool advanceFilter = false;   // ACKS_PROBE_STOPPING: the next round begins a cycle
    int64_t bwLo = kNoPathBound;  // the lower bounds
    int64_t inflightLo = kNoPathBound;
    int64_t inflightHi = kNoPathBound;  // the upper bound, bits
    int64_t answeredAt = 0;  // start-up ended then: the losses of data sent before were answered
    // This round: it ends at a sample of data sent from roundStart on.
    int64_t roundStart = 0;
    // Rounds counted by the phase: since Down began (rounds_since_bw_probe), since Up began
    // (bw_probe_up_rounds) and since ProbeRTT's hold began.
    int32_t rounds = 0;
    int64_t bwLatest = 0;  // the most delivered, and its volume over a round trip
    int64_t inflightLatest = 0;
    int64_t roundLost = 0;  // packets lost and delivered
    int64_t roundDelivered = 0;
    // BBRCheckFullBWReached.
    int64_t fullBw = 0;
    int32_t fullBwCount = 0;
    bool filledPipe = false;
    // The min-RTT filters (10 s) and ProbeRTT's (5 s).
    int64_t minRtt = 0;  // 0: none yet
    int64_t minRttAt = 0;
    int64_t probeRttMin = kNoPathBound;
    int64_t probeRttMinAt = 0;
    // ProbeRTT's hold ends (or the last one ended) then; 0: in ProbeRTT until what is in flight
    // fell, or none yet.
    int64_t probeRttDoneAt = 0;
    // The round trip data sent now meets: the latest measured, grown by the queue its sample saw
    // fill (sent over delivered, up to twice); 0: none yet.
    int64_t rttAhead = 0;
    int64_t rtt = 0;  // the latest measured
    // Loss recovery: it began then (0: none); until data sent since is confirmed without a
    // loss, the rate is what the path delivers (packet conservation).
    int64_t recoveryAt = 0;
    int64_t conserveRate = 0;
    int32_t ownLossPpm = -1;  // the path's own loss, per million; -1: not measured yet
    PathResume resume = PathResume::None;
    int64_t savedRate = 0;
    int64_t savedRtt = 0;  // the saved least round trip
};

// The max-bandwidth filter's value.
int64_t MaxBw(const PathState& state);

// Moves on the phases that end in time (Down and Cruise probe, ProbeRTT ends) once `now` has
// come.
void PassTime(PathState* state, int64_t now);

// Takes one sample (after PassTime at its time): the model, then the phase.
void TakePathSample(PathState* state, const PathSample& sample);

// The rate the sessions may send together; never 0: before a delivery was measured, and at the
// least, a rate that still paces and learns.
int64_t PathRate(const PathState& state);

// The sessions start again at `now` after the pool was idle: what the model learnt stays,
// rounds and losses start anew; start-up only from cold.
void ResumePath(PathState* state, int64_t now);

// A model that has learnt nothing yet starts from a saved path, carefully (above). False, with
// nothing changed, when the saved rate is no more than twice `coldStart`, the rate a cold start
// sends at, or nothing was saved: resuming would gain nothing.
bool ResumeSaved(PathState* state, const SavedPath& saved, int64_t coldStart);

// What a later process may start from: true with the model's delivery rate and least round
// trip once it has found the path's rate (left start-up); true with nothing when a saved path it
// started from proved unlike this one; false while it has learnt nothing new.
bool PathToKeep(const PathState& state, SavedPath* kept);

}  // namespace Norix
