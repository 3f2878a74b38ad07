// One rate for the UDP sessions that send to one server at once: a single rate for all of
// them, shared out through their option 0, which paced sessions send at. The rate follows
// what the link loses and how its queue fills, which the receivers count, measure and
// report with their acknowledgements (every 200 ms), so it is re-shared that often.
// Slow acknowledgements (a busy receiver, a round not yet due) and a sender that cannot
// use its room (a busy machine) say nothing of the link, so they neither lower the rate
// nor lock it.
#pragma once

#include <cstdint>

namespace Norix {

// The protocol's own start rate (5 MiB/s) in bits per second: every session starts at it
// before the pool has measured a window.
constexpr int64_t kProtocolStartRate = 41943040;
// A pool starts at the start rate of this many sessions at least, as a file of this many
// segments would: a file of one segment is found at its link's rate as soon as a larger one.
constexpr int64_t kPoolStartSessions = 4;

struct SharedRate {
    // Bits per second all the sessions together may send; 0 before a window was measured.
    int64_t rate = 0;
    // What the link took when it was last found full: the rate grows back to it quickly
    // and past it slowly. 0: not found yet, the rate doubles every window.
    int64_t level = 0;
    // Windows since the link was last found full (or since the start): growth past the
    // level speeds up with them. Below kHoldWindows right after a cut, whose effect the
    // receivers' reports do not show yet.
    int32_t calm = 0;
    // The least the receivers lost in a report, per mille, rising slowly: the link's own
    // loss, which no rate avoids.
    int32_t baseLoss = 0;
    // The least round trip the receivers measured, ms: the path without a queue.
    int32_t minRtt = 0;
    // The two windows before, in bits per second: what was sent in the last and in the
    // one before it, and what was confirmed and allowed in the last.
    int64_t sent1 = 0;
    int64_t sent2 = 0;
    int64_t moved1 = 0;
    int64_t allowed1 = 0;
    // Windows in a row whose round trip showed a queue filling: one may be a burst of
    // sessions starting, two are a queue.
    int32_t queued = 0;
    // The most the receivers were seen to take in a window, bits per second.
    int64_t peak = 0;
};

// The shared rate a pool starts from when its first session joins: the start rate of
// `sessions` sessions, kPoolStartSessions at least, before any window was measured; what
// it had, once the link was found full; else (the link was not found full before the
// sessions ended) no more than the most the receivers were seen to take, which the rate
// may have doubled past, and which stands for the level from then on.
SharedRate RestartRate(const SharedRate& shared, int sessions);

// Windows held after a cut: the receivers measure what arrived over about a second and
// report it a round trip and an acknowledgement period later.
constexpr int32_t kHoldWindows = 7;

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

// What one window (one acknowledgement period) of the sessions showed: in bits per
// second, `sent`, every datagram's payload, `allowed`, the options 0 the sessions had,
// summed, `moved`, what the receivers confirmed (it trails the sending by an
// acknowledgement round), and `through`, what the receivers last measured arriving; in
// packets, what the receivers' reports new in this window say was `lost` and `arrived` in
// their own windows (a report is counted once, however often it is repeated); `rtt`, the
// largest round trip the receivers last measured, ms (0: none yet).
struct RateWindow {
    int64_t sent = 0;
    int64_t allowed = 0;
    int64_t moved = 0;
    int64_t lost = 0;
    int64_t arrived = 0;
    int64_t through = 0;
    int32_t rtt = 0;
};

// The window's reports say the link lost more than its own loss explains: the sessions
// sent more than it takes.
bool Overflowed(const SharedRate& shared, const RateWindow& window);

// The round trip of the window lies so far above the path's own that the link's queue is
// filling: the sessions send more than the link takes, before it drops anything.
bool Queueing(const SharedRate& shared, const RateWindow& window);

// The rate after a window. A window in which nothing was sent teaches nothing. When the
// link lost what was sent, what arrived (what the receivers confirmed or measured, less
// a twentieth, so that the queue drains), held for kHoldWindows windows, raised to what
// they confirm meanwhile. A window in which the sessions left room (a busy machine,
// sessions starting or ending) keeps the rate. Else, until the link is first found full,
// the rate doubles every window while the receivers confirm what was sent before (or
// have confirmed nothing yet); a queue filling halves it (to no less than what arrived),
// and ends the doubling at what arrived when the next window shows it still filling. After that,
// back to the level quickly, and past it by a little more with every calm window, while
// the queue is not filling and the receivers keep up (else it holds: a late
// acknowledgement is no loss). Growth stays within twice the room the sessions had, so a
// cap that held them leaves the rate where they could follow.
SharedRate NextSharedRate(const SharedRate& shared, const RateWindow& window);

}  // namespace Norix
