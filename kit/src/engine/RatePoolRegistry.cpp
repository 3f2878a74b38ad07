#include "engine/RatePoolRegistry.h"

#include <ctime>
#include <utility>

#include "base/KitLog.h"
#include "rate/KeptPath.h"
#include "store/CSqlOperator.h"

namespace Norix {

namespace {

// The store's name of a server, and the rate pools'.
std::string ServerOf(const std::string& host, int port) {
    return host + ":" + std::to_string(port);
}

}  // namespace

RatePoolRegistry::RatePoolRegistry(NRXDirection direction, StoreUse withStore)
    : direction_(direction), withStore_(std::move(withStore)) {}

RatePool* RatePoolRegistry::RatePoolOf(const std::string& host, int port) {
    const std::string server = ServerOf(host, port);
    {
        std::lock_guard<std::mutex> lock(lock_);
        const auto found = pools_.find(server);
        if (found != pools_.end()) return found->second.get();
    }
    // Read without the pools' lock: other runs find their pools meanwhile.
    const SavedPath kept = KeptPathOf(host, port);
    std::lock_guard<std::mutex> lock(lock_);
    std::unique_ptr<RatePool>& pool = pools_[server];
    if (pool) return pool.get();
    pool = std::make_unique<RatePool>(kept);
    if (kept.rate > 0)
        NRXLOG_INFO(
            "rate pool to %s (%s): the path kept delivered %lld bit/s, least round trip "
            "%lld us",
            server.c_str(), direction_ == NRX_UPLOAD ? "up" : "down",
            static_cast<long long>(kept.rate), static_cast<long long>(kept.minRtt));
    return pool.get();
}

SavedPath RatePoolRegistry::KeptPathOf(const std::string& host, int port) {
    const LocalEnd local = LocalEndTo(host, port);
    const std::string key = KeptPathKey(host, port, local);
    if (key.empty()) return SavedPath{};
    StoredPath stored;
    bool found = false;
    withStore_([&](CSqlOperator& store) {
        store.Query(&CSqlConnect::GetSavedPath, direction_, key, &stored, &found);
    });
    return found ? FreshPath(stored, std::time(nullptr), local.linkRate) : SavedPath{};
}

void RatePoolRegistry::KeepPath(RatePool* pool, const std::string& host, int port) {
    SavedPath learnt;
    if (!pool->PathToKeep(&learnt)) return;
    const std::string key = KeptPathKey(host, port, LocalEndTo(host, port));
    if (key.empty()) return;
    const StoredPath row{learnt.rate, learnt.minRtt, static_cast<int64_t>(std::time(nullptr))};
    withStore_([&](CSqlOperator& store) { store.SavePath(direction_, key, row); });
}

}  // namespace Norix
