// A path's estimate that outlives the process: what a rate pool learnt of the path to a server
// (PathModel) goes to the transfer store, and a later process's first pool to that server starts
// from it, carefully (ResumeSaved). It is kept per server and local end (the source address the
// route to the server takes and the interface that holds it): from another network, or another
// interface of this machine, the path is another; and a kept rate is taken no higher than that
// interface's link carries.
#pragma once

#include <cstdint>
#include <string>

#include "rate/PathModel.h"
#include "store/CSqlConnect.h"

namespace Norix {

// How long a kept path holds: an hour, as long as the kernel keeps a destination's TCP metrics
// (its round trip and slow-start threshold) for a new connection. A start from it checks the
// round trip and gives it up at the first loss, so an hour risks little; over longer, the
// path's load (the time of day, other users) has likely changed, and the user's network too.
constexpr int64_t kKeptPathLifeSeconds = 3600;
// A row beyond these keeps no path (a damaged store): no link delivers 1 Tbit/s to one user,
// and no path's least round trip lasts 10 s.
constexpr int64_t kKeptPathMostRate = 1000000000000;
constexpr int64_t kKeptPathMostRtt = 10000000;

// The local end of the route to a server.
struct LocalEnd {
    std::string address;    // the source address the route takes; empty: not known
    std::string interface;  // the interface that holds it; empty: not known
    int64_t linkRate = 0;   // bits per second its link carries; 0: not known (loopback, virtual)
};

// The local end of the route to `host` (an IPv4 address; a name has none: nothing is looked
// up) and `port`, as the routing table has it now. Sends nothing.
LocalEnd LocalEndTo(const std::string& host, int port);

// The store's name of the path to `host`:`port` from `local`; empty when the local end is not
// known (such a path is neither kept nor used).
std::string KeptPathKey(const std::string& host, int port, const LocalEnd& local);

// The saved path of a stored row at `now` (seconds since the epoch): nothing when the row is
// older than kKeptPathLifeSeconds, dated after `now` (the clock was set back), keeps nothing or
// keeps more than a path can be; its rate no more than `linkRate` (bits per second; 0: not
// known).
SavedPath FreshPath(const StoredPath& stored, int64_t now, int64_t linkRate);

}  // namespace Norix
