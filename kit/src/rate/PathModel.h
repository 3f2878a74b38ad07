// The model of the path that the UDP sessions of one pool share (RatePool), in the form of
// the field's reference congestion control, BBR: how fast the path delivers (the most delivered
// in this probe cycle and the one before), its least round trip, its own loss, and two bounds
// its losses set: what it held in flight when a probe lost (inflightHi), and what it delivered
// when it lost at its rate (bwLo). It is fed one sample per acknowledgement of any session
// (PathSample), and time (PassTime), and answers the rate the sessions may send together
// (PathRate).
//
// Time is counted in rounds: a round ends when a sample measures only data sent after it began
// (the receivers confirm once an acknowledgement period, so a sample spans that long). The
// phases:
// - Startup (from cold only): 2.77 times the delivery rate, so that it doubles each round; ends
//   after three rounds that grow it by less than a quarter, on a loss beyond the path's own, or
//   on a queue filling (the path delivering less than 7/8 of what was sent while the round trip
//   stood above the least) in a whole round or three samples in a row: one sample's dip of a
//   varying round trip is no queue.
// - Drain: at a third until the queue start-up built is gone.
// - Then a cycle: Down (9/10, until data sent in it shows no queue, or the queue's estimated
//   time; a round trip and an acknowledgement period at least), Cruise (the rate; probes after
//   three to five rounds, within two to three seconds), Refill (the rate, one round, so that the
//   probe starts from a full pipe), Up (5/4, twice as much above the rate each round the path
//   took what was offered, up to twice it; a loss beyond the path's own, a queue filling or the
//   round trip risen by a quarter end it).
// The loss response, one for every cause (the link slowed, other flows came, many sessions
// lose at once): a sample in which the path delivered less than 7/8 of what was sent, with its
// own loss beyond the path's or a queue a quarter of the path long, shows the path's rate: the
// rate follows what it delivered, sample by sample as the measures catch up (an eighth of the
// rate at most each), and the old maximum is forgotten; data sent in Drain, below the rate on
// purpose, shows nothing. A probe that loses (Startup, Up) bounds what may be in flight by what
// was in flight then. A loss at the path's rate with a queue, while it delivered what was sent,
// lowers the rate once a round (losses of data sent before were answered): to what the round
// delivered, not below 0.7 of it (bwLo, lifted at the next probe). A loss without a queue is
// the path's own, learnt round by round, and lowers nothing. In every phase the rate keeps in
// flight (the rate times the round trip the latest data met) no more than twice what the path
// holds without a queue, nor more than inflightHi: a round trip that rises lowers the rate.
// Round trips are timed at echoes, which wait up to 15 ms at the sender: a path whose least
// round trip is shorter counts as one of 15 ms. The rate is never 0: at least one that paces.
//
// A model may start from what an earlier process learnt of the path (ResumeSaved), carefully:
// start-up as from cold until the first acknowledged data shows a round trip like the saved one
// and the path delivering what was sent; then at twice what it delivered, up to the saved rate,
// so that a path slower since is sent no more than twice its rate; once the saved rate is
// delivered, the cycle's probe (Up). A round trip unlike the saved one refuses the saved path
// (start-up goes on as from cold); a loss or a queue ends start-up as from cold.
//
// A pool idle between transfers resumes from what it measured: the cycle (Cruise), or a probe
// that does not accelerate (Up at 5/4) when it had not yet found the path's rate; never
// start-up again.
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

enum class PathPhase : int32_t { Startup, Drain, Down, Cruise, Refill, Up };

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

struct PathState {
    PathPhase phase = PathPhase::Startup;
    int64_t bw = 0;          // the most delivered in this probe cycle, bits per second
    int64_t bwBefore = 0;    // and in the cycle before
    int64_t bwLo = 0;        // what it delivered when it last lost at its rate; 0: no bound
    int64_t inflightHi = 0;  // bits the path held in flight when a probe last lost; 0: no bound
    int64_t minRtt = 0;      // the least round trip of the last 10 s; 0: none yet
    int64_t minRttAt = 0;
    int64_t rtt = 0;        // the round trip now: the measures' lower edge (one measured at an echo
                            // waits up to 15 ms more for the sender to answer); 0: none yet
    int64_t newestRtt = 0;  // the latest measure
    int64_t newestSentAt = 0;    // when the newest confirmed data was sent
    int64_t roundStart = 0;      // the round ends once data sent from then on is confirmed
    int64_t roundDelivered = 0;  // packets confirmed in this round
    int64_t roundLost = 0;       // and found lost
    int64_t roundBw = 0;         // the most delivered in this round, not held back
    int32_t roundSamples = 0;    // samples of this round not held back
    bool roundCalm = false;      // one of them showed no queue filling
    bool roundSlower = false;    // one of them delivered less than was sent
    int32_t rounds = 0;          // rounds since the phase began
    int64_t lossFrom = 0;        // losses of data sent from then on count (earlier: answered)
    int64_t drainedAt = 0;       // Drain ended then: data sent before it went below the rate
    int32_t ownLoss = -1;        // the path's own loss, per million; -1: not measured yet
    int64_t fullBw = 0;          // the delivery rate that last grew by a quarter
    int32_t flatRounds = 0;      // rounds since then
    int64_t upGain = 0;          // Up's gain now, percent
    int64_t upMost = 0;          // and the most it may grow to
    int64_t upFrom = 0;          // the delivery rate when Up's round began
    bool probeSoon = false;      // start-up ended before a round measured the path: probe soon
    int64_t phaseStart = 0;      // the phase began then
    int64_t phaseEnds = 0;       // Drain and Down end then, Cruise probes then
    PathResume resume = PathResume::None;
    int64_t savedRate = 0;
    int64_t savedRtt = 0;  // the saved least round trip
};

// Moves on the phases that end in time (Drain, Down, Cruise) once `now` has come.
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
