// One rate for the sessions that move data to or from one server at once: a single
// estimate of what the link takes and a single cap, shared out among the sessions through
// their option 0, so that their sum follows the link instead of each session's rate
// control starting and overshooting on its own.
#pragma once

#include <cstdint>

namespace Norix {

// The protocol's own start rate (5 MiB/s) in bits per second. No link is taken to be
// slower than this before its sessions have shown it.
constexpr int64_t kProtocolStartRate = 41943040;

struct SharedRate {
    // Bits per second all the sessions together delivered in the last window measured; 0
    // before sessions have run a whole window.
    int64_t estimate = 0;
    // What the link was seen to take (0: not seen yet): the most delivered since the
    // sessions first found its limit, or what came through when it last dropped what was
    // sent. The shares then grow back to a tenth above it, no further.
    int64_t level = 0;
    // The last window used nearly all of its room: the link may take more than the
    // level, and the shares leave a quarter's room to find it.
    bool probing = false;
};

// Option 0 of one of `sessions` sessions (0: not set): its share of the estimate and of
// `cap` (bits per second all of them together may use; 0: none). A session starts at it
// (option 0 also sets the start) and may not pass it. Before an estimate the protocol
// starts each session and only the cap is shared. With one, the shares add up to twice
// the estimate until the link's level is seen; then to a tenth above the level (growing
// back to it at twice the estimate after a dip), or a quarter above the estimate while
// probing. Short sessions, which end before their receivers raise them, so start at what
// the link was seen to take.
int32_t ShareRate(const SharedRate& shared, uint64_t cap, int sessions);

// Options 0 (0: not set) of `fresh` sessions still sending blocks for the first time and
// of `tails`, sessions that have sent every block once and only repeat what is not yet
// confirmed until their receivers' next acknowledgement round: most of those repeats
// arrive twice, so a tail gets an eighth of an equal share and the fresh sessions the
// rest. Without fresh sessions, or without tails, every session gets ShareRate's share.
struct SessionShares {
    int32_t fresh = 0;
    int32_t tail = 0;
};
SessionShares ShareRates(const SharedRate& shared, uint64_t cap, int fresh, int tails);

// What one window (about 1 s) of the sessions showed: their receivers confirmed `moved`
// bits per second of data, while the sessions' caps summed to `allowed` (0: some had none)
// and they sent `sent` bits per second of datagrams before their last block had gone
// once (repeats of a session's tail, sent until its receiver confirms the end, left out).
// `ended`: sessions ended in it, so fewer may have moved less without the link's doing;
// `shortEnded`: some of them had run less than two windows.
struct RateWindow {
    int64_t moved = 0;
    int64_t allowed = 0;
    bool ended = false;
    int64_t sent = 0;
    bool shortEnded = false;
};

// The estimate after a window: what the sessions delivered. A window in which nothing
// was delivered (a stall, or sessions still in their handshakes), or less as sessions
// ended, teaches nothing.
SharedRate NextSharedRate(const SharedRate& shared, const RateWindow& window);

}  // namespace Norix
