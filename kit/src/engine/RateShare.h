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
    // The sessions' delivery held level though their shares had room: the link, not the
    // shares, held them back. The shares then leave little room above the estimate.
    bool linkFound = false;
};

// Option 0 of one of `sessions` sessions (0: not set): its share of the estimate and of
// `cap` (bits per second all of them together may use; 0: none). A session starts at it
// (option 0 also sets the start) and may not pass it. Before an estimate the protocol
// starts each session and only the cap is shared. With one, the shares add up to twice
// the estimate while the link is not found, a tenth more than it once it is: room for the
// rate to grow, bounded by what the link was seen to take, and for short sessions, which
// end before their receivers raise them, a start that grows from one file to the next.
int32_t ShareRate(const SharedRate& shared, uint64_t cap, int sessions);

// What one window (about 1 s) of the sessions showed: their receivers confirmed `moved`
// bits per second of data, while the sessions' caps summed to `allowed` (0: some had none).
// `ended`: sessions ended in it, so fewer may have moved less without the link's doing.
struct RateWindow {
    int64_t moved = 0;
    int64_t allowed = 0;
    bool ended = false;
};

// The estimate after a window: what the sessions delivered. A window in which nothing
// was delivered (a stall, or sessions still in their handshakes), or less as sessions
// ended, teaches nothing.
SharedRate NextSharedRate(const SharedRate& shared, const RateWindow& window);

}  // namespace Norix
