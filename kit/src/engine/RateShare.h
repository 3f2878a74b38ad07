// One rate for the UDP sessions that send to one server at once: a single rate for all of
// them, shared out through their option 0, which paced sessions send at. The rate comes
// from a model of the path, fed once a window (one acknowledgement period, 200 ms) with
// what the sessions sent and the receivers confirmed, lost and measured: the bottleneck's
// delivery rate (the most the receivers confirmed in a window of late) and the path's least
// round trip. The pool starts by doubling while the delivery rate still grows, fed in
// start-up once a round trip too with what the receivers' latest confirmations show, drains
// what that start queued, then sends at the delivery rate with short probes above and below
// it.
// Loss above the path's own sets the estimate to what arrived and a filling queue lowers it,
// whatever room the sessions left unused; windows in which the sessions left room never
// lower it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace Norix {

// The protocol's own start rate (5 MiB/s) in bits per second: every session starts at it
// before the pool has measured a window.
constexpr int64_t kProtocolStartRate = 41943040;
// A pool starts at the start rate of this many sessions at least, as a file of this many
// segments would: a file of one segment is found at its link's rate as soon as a larger one.
constexpr int64_t kPoolStartSessions = 4;
// The delivery rate is the most confirmed in a window over this many windows that measured
// the link (2 s: more than one probe cycle).
constexpr int kBandwidthWindows = 10;
// Windows after a cut in which what caused it does not cut again: the receivers measure
// loss over about a second and report it a round trip and an acknowledgement period later,
// so the loss is reported again, and a queue takes as long to drain.
constexpr int32_t kLossHoldWindows = 7;
// The least round trip is measured again (ProbeRtt) when none as low was seen for this long.
constexpr int64_t kMinRttLifeUsec = 10000000;

enum class RateMode : int32_t {
    Startup,   // doubling while the delivery rate grows
    Drain,     // below the estimate, until the queue start-up left is gone
    ProbeBw,   // at the estimate, a window above it and one below it every cycle
    ProbeRtt,  // at half the estimate for two windows, to see the path without a queue
};

struct SharedRate {
    // Bits per second all the sessions together may send; 0 before a pool was started.
    int64_t rate = 0;
    RateMode mode = RateMode::Startup;
    // The delivery rates of the last kBandwidthWindows windows that measured the link,
    // bits per second; their largest is the estimate (Estimate()).
    std::array<int64_t, kBandwidthWindows> delivered{};
    int32_t next = 0;  // the slot the next sample goes to
    // Start-up: the estimate that last grew by a quarter, and windows since then.
    int64_t grownTo = 0;
    int32_t flatWindows = 0;
    // ProbeBw: the estimate when the last probe began, and the probes in a row the link took.
    int64_t probedFrom = 0;
    int32_t probesTaken = 0;
    // Start-up entered again after probes the link took: it had found the link once, and
    // goes on as one probe after another rather than doubling.
    bool refinding = false;
    // Windows spent in the current mode (Drain, ProbeRtt) or probe phase (ProbeBw).
    int32_t phase = 0;
    // The probe phase began at a round, within the window now running: that window's end
    // does not end it.
    bool phaseAtRound = false;
    int32_t modeWindows = 0;
    // The least round trip the receivers measured, ms (0: none yet), and for how long it
    // has not been seen as low again.
    int32_t minRtt = 0;
    int64_t minRttAgeUsec = 0;
    // The least round trip of the ProbeRtt windows so far.
    int32_t probeRtt = 0;
    // The least the receivers lost in a report, per mille, rising slowly: the link's own
    // loss, which no rate avoids.
    int32_t baseLoss = 0;
    // Windows in which loss reports, and a filling queue, cut nothing more (kLossHoldWindows
    // after a cut for loss, and for a queue).
    int32_t lossHold = 0;
    int32_t queueHold = 0;
    // The window before: sent, confirmed and allowed, bits per second; sent in the one
    // before it.
    int64_t sent1 = 0;
    int64_t sent2 = 0;
    int64_t moved1 = 0;
    int64_t allowed1 = 0;
    // The last window showed a queue filling.
    bool queued = false;
    // Start-up was fed by rounds (NextSharedRate): its windows no longer grow it.
    bool rounds = false;
    // Start-up's rounds: what the receivers confirmed in the last round that grew by a
    // quarter, the rounds since then and the most they confirmed.
    int64_t roundGrownTo = 0;
    int32_t flatRounds = 0;
    int64_t flatMost = 0;
};

// The bottleneck's delivery rate the pool estimates, bits per second; 0: none measured.
int64_t Estimate(const SharedRate& shared);

// The shared rate a pool starts from when its first session joins: the start rate of
// `sessions` sessions, kPoolStartSessions at least, before any window was measured; once
// the link was found, its estimate, at which the pool goes on probing; else (the pool was
// still starting up) the larger of the start and the estimate, from which it goes on
// doubling. What the windows before showed is forgotten.
SharedRate RestartRate(const SharedRate& shared, int sessions);

// Option 0 of one of `sessions` sessions: its share of the rate and of `cap` (bits per
// second all of them together may use; 0: none), at least 1. Before a window was
// measured every session gets the protocol's start rate, within its share of the cap.
int32_t ShareRate(const SharedRate& shared, uint64_t cap, int sessions);

// Options 0 of `fresh` sessions still sending blocks for the first time and of `tails`,
// sessions that have sent every block once and only repeat what is not yet confirmed
// until their receivers' next acknowledgement round: most of those repeats arrive twice,
// so a tail gets an eighth of an equal share and the fresh sessions the rest. Without
// fresh sessions, or without tails, every session gets ShareRate's share.
struct SessionShares {
    int32_t fresh = 0;
    int32_t tail = 0;
};
SessionShares ShareRates(const SharedRate& shared, uint64_t cap, int fresh, int tails);

// What one window of the sessions showed: in bits per second, `sent`, every datagram's
// payload (a receiving session: what arrived), `allowed`, the options 0 the sessions had,
// summed, `moved`, what the receivers confirmed (it trails the sending by up to an
// acknowledgement round), and `through`, what the receivers last measured arriving; in
// packets, what the receivers' reports new in this window say was `lost` and `arrived` in
// their own windows (a report is counted once, however often it is repeated); `rtt`, the
// round trip the receivers last measured (SharedRtt), ms (0: none yet); `usec`, the window's
// length. A `round` is no window but a round trip within one, in start-up: `moved` is then
// what the receivers' latest confirmations show arriving (each receiver's last ones over the
// time between them), `rtt` the round trip they last measured, `usec` the time since the
// round before and `allowed` as in a window (read before the pool's first window, whose rate
// is then the sessions' start); the other fields are not read. `left`: the bits the sessions
// have still to send (or receive) for the first time, -1 when not known.
struct RateWindow {
    int64_t sent = 0;
    int64_t allowed = 0;
    int64_t moved = 0;
    int64_t lost = 0;
    int64_t arrived = 0;
    int64_t through = 0;
    int32_t rtt = 0;
    int64_t usec = 200000;
    bool round = false;
    int64_t left = -1;
};

// The round trip of the path the sessions share, from each receiver's last measure (0:
// none yet): the lower median of those measured, 0 without any. A queue on the shared path
// delays every session alike; one session's own delay (its threads waiting for a core, a
// late echo it keeps until its next one) is no queue, and the largest measure let one of
// sixteen sessions end the start-up of all of them.
int32_t SharedRtt(std::vector<int32_t> rtts);

// The window's reports say the link lost more than its own loss explains: the sessions
// sent more than it takes.
bool Overflowed(const SharedRate& shared, const RateWindow& window);

// The round trip of the window lies so far above the path's own that the link's queue is
// filling: the sessions send more than the link takes, before it drops anything.
bool Queueing(const SharedRate& shared, const RateWindow& window);

// The model after a round of start-up: the rate is twice what the receivers' latest
// confirmations show, if that is more (as the window below, a round trip at a time rather
// than a window: the delivery rate grows with every round, and a window holds four on a
// path of 50 ms); while the round trip lies above the path's own by a quarter (and 20 ms),
// held, and a quarter above what they confirm at most once they confirm the pool's start
// (the sessions' handshakes stretch the first round trips); before the first window, from the
// start the sessions were given. Three rounds in which what the receivers confirm (at least
// the pool's start: the sessions' handshakes and the senders' own start rate come before) did
// not grow by a quarter although the rate left room for it (a quarter above the last growth,
// or above what they confirm when that is less; a rate held below that while the round trip
// was up says nothing of the link) end start-up as the link's delivery rate: the most they
// confirmed in those rounds becomes the estimate, and the pool goes on as a probe ends, a
// whole window at 3/4 of it after the one the round fell in (at twice what arrives, the
// link's queue filled within a round or two: a quarter below for a window empties it, where
// a drain at ln 2 / 2 would idle the link for a window). Rounds change nothing outside
// start-up, nor in a start-up that grows as probes do; all else that ends start-up is seen
// at windows.
//
// The model after a window; a window in which nothing was sent teaches nothing. Its
// delivery rate (what the receivers confirmed over it and the window before, no more than
// was sent) enters the estimate, unless the sessions left room (sent less than four fifths
// of it, and nothing says the link was full) and it is lower: a busy machine, sessions
// starting or ending say nothing of the link. Then:
// - Start-up: the rate is 2/ln 2 times the estimate (the delivery rate doubles each
//   window), no more than twice what it was nor than twice what the sessions sent of late,
//   held while the round trip lies above the path's own by a quarter (and 20 ms), and once
//   rounds fed it (they grow it on fresher confirmations); it ends after three windows in
//   which the estimate did not grow by a quarter, on loss above the link's own, when the
//   queue fills in two windows in a row (one holds the rate: sessions starting together can
//   show one), or on a round trip up by a quarter once the estimate stops growing or the
//   receivers confirm less than was sent a window before.
// - Drain: the rate is ln 2 / 2 of the estimate until a window shows no queue, five at
//   most; loss reports cut nothing for kLossHoldWindows from its start (start-up's own loss
//   is reported a second later).
// - ProbeBw: a cycle of eight windows at 5/4, 3/4, then 1 times the estimate; when the
//   window after the one below it finds the estimate grown by a twentieth, the link took the
//   probe, and the next window probes again; after three such probes in a row, start-up
//   again, from the rate it has, at 5/4 times the estimate instead of 2/ln 2 (the estimate
//   trails the rate by a window, so doubling from near the link sent twice what it takes
//   for two windows, and the queue dropped most of a window); that start-up ends as a probe
//   ends, with the cycle's window at 3/4 of the estimate instead of a drain. No probe
//   begins while what the sessions have left fits in three windows at the estimate: what a
//   probe loses in the link's queue near the end is repaired only at an acknowledgement round
//   after it, which the last blocks wait for, and a probe learns nothing the transfers still
//   use; the cycle waits at the estimate instead.
// - ProbeRtt: when no round trip as low as the least was seen for kMinRttLifeUsec, two
//   windows at half the estimate, whose least round trip is the path's from then on.
// Loss above the link's own sets the estimate to what arrived (the delivery rate, or what
// the receivers measured while confirmations pause), halving it at most, at most once every
// kLossHoldWindows windows, and drains (start-up ends; a probe cycle goes to its window
// below). A queue filling in two windows in a row while the receivers confirm less than the
// estimate, by a twentieth, lowers it to what they confirm, by a quarter at most, and drains;
// once in kLossHoldWindows windows.
SharedRate NextSharedRate(const SharedRate& shared, const RateWindow& window);

}  // namespace Norix
