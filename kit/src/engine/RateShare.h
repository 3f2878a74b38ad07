// One rate for the UDP sessions that send to one server at once: a single rate for all of
// them, shared out through their option 0, which paced sessions send at. The rate follows
// what the link loses, which the receivers count and report with their acknowledgements.
// Slow acknowledgements (a busy receiver, a round not yet due) and a sender that cannot
// use its room (a busy machine) say nothing of the link, so they neither lower the rate
// nor lock it.
#pragma once

#include <cstdint>

namespace Norix {

// The protocol's own start rate (5 MiB/s) in bits per second: every session starts at it
// before the pool has measured a window.
constexpr int64_t kProtocolStartRate = 41943040;

struct SharedRate {
    // Bits per second all the sessions together may send; 0 before a window was measured.
    int64_t rate = 0;
    // What the link took when it last lost what was sent: the rate grows back to it
    // quickly and past it slowly. 0: never lost.
    int64_t level = 0;
    // Windows since the link last lost what was sent (or since the start): growth past
    // the level speeds up with each. 0 right after a cut, whose effect the receivers' next
    // reports do not show yet.
    int32_t calm = 0;
    // The least the receivers lost in a window, per mille, rising slowly: the link's own
    // loss, which no rate avoids.
    int32_t baseLoss = 0;
};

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

// What one window (about 1 s) of the sessions showed: in bits per second, `sent`, every
// datagram's payload, `allowed`, the options 0 the sessions had, summed, and `moved`, what
// the receivers confirmed (it trails the sending by an acknowledgement round); in packets,
// what the receivers' last reports say was `lost` and `arrived` in their own windows.
struct RateWindow {
    int64_t sent = 0;
    int64_t allowed = 0;
    int64_t moved = 0;
    int64_t lost = 0;
    int64_t arrived = 0;
};

// The link lost more in the window than its own loss explains: the sessions sent more
// than it takes.
bool Overflowed(const SharedRate& shared, const RateWindow& window);

// The rate after a window. When the link lost what was sent, what the receivers confirmed
// (less a twentieth, so that the queue drains), held for one window, or raised to what
// they confirm in it. Else, when the sessions used their room, it grows: doubling while
// the receivers confirm most of what was sent (else it holds) until the link first loses;
// then back to the level, and past it by 2.5% a window, doubling that with each calm
// window up to a quarter, while the receivers confirm nearly what was sent (else it holds:
// the link's queue may be filling, or acknowledgements are late, and its loss will tell
// which). Growth stays within twice the room the sessions had, so a cap that held them
// leaves the rate where they could follow. A window in which the sessions left room (busy
// machine, sessions starting or ending) keeps the rate.
SharedRate NextSharedRate(const SharedRate& shared, const RateWindow& window);

}  // namespace Norix
