// The rate pools of one engine, one per server: the UDP sessions of the direction to
// host:port share one, with what was learnt about that link, for as long as the engine
// lasts. A new pool starts from what an earlier process kept of the path in the store, and
// a pool's path goes back to the store for a later process.
//
// Threading: any thread; lock_ guards the map, the pools guard themselves. Ownership: a
// member of the engine; the pools live as long as it does.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CDataStruct.h"
#include "rate/RatePool.h"

namespace Norix {

class CSqlOperator;

class RatePoolRegistry {
public:
    // Runs its argument on the session's store, unless the store is gone or out of reach.
    using StoreUse = std::function<void(const std::function<void(CSqlOperator&)>&)>;

    RatePoolRegistry(NRXDirection direction, StoreUse withStore);

    // The UDP sessions of this direction to host:port, with what was learnt about that
    // link; it lasts as long as the engine. A new one starts from KeptPathOf.
    RatePool* RatePoolOf(const std::string& host, int port);
    // What an earlier process kept in the store of this direction's path to host:port from the
    // local end the route takes now, while it is fresh and within that end's link (KeptPath.h);
    // nothing otherwise. Takes the store's lock.
    SavedPath KeptPathOf(const std::string& host, int port);
    // What the pool to host:port learnt of its path goes to the store for a later process, as
    // the path from the local end the route takes now; nothing when it learnt nothing new or
    // that end is not known. Takes the store's lock.
    void KeepPath(RatePool* pool, const std::string& host, int port);

private:
    const NRXDirection direction_;
    const StoreUse withStore_;
    std::mutex lock_;
    std::map<std::string, std::unique_ptr<RatePool>> pools_;  // by "host:port"
};

}  // namespace Norix
