#include "engine/RatePool.h"

#include <algorithm>
#include <climits>

#include "base/KitLog.h"

namespace Norix {

int32_t RatePool::Join(ZeltHandle* handle, int32_t cap) {
    std::lock_guard<std::mutex> lock(lock_);
    if (members_.empty()) {
        windowStart_ = Clock::now();
        leftBytes_ = 0;
        ended_ = false;
    }
    members_.push_back(Member{handle, cap, 0, 0});
    const int32_t share = Share();
    if (share != 0) {
        const int32_t rc = zelt_setOpt(handle, ZELT_OPT_MAX_BITRATE, &share, sizeof share);
        if (rc != 0) {
            members_.pop_back();
            return rc;
        }
    }
    members_.back().applied = share;
    Reshare();
    return 0;
}

void RatePool::Leave(ZeltHandle* handle) {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->handle != handle) continue;
        // What it delivered in this window still counts.
        leftBytes_ += DeliveredSince(&*it);
        ended_ = true;
        members_.erase(it);
        break;
    }
    Reshare();
}

void RatePool::Tick() {
    if (!learns_) return;
    std::lock_guard<std::mutex> lock(lock_);
    const Clock::time_point now = Clock::now();
    const int64_t usec =
        std::chrono::duration_cast<std::chrono::microseconds>(now - windowStart_).count();
    if (members_.empty() || usec < kWindowUsec) return;
    windowStart_ = now;
    RateWindow window;
    int64_t bytes = leftBytes_;
    window.ended = ended_;
    leftBytes_ = 0;
    ended_ = false;
    bool allCapped = true;
    for (Member& m : members_) {
        bytes += DeliveredSince(&m);
        window.allowed += m.applied;
        allCapped = allCapped && m.applied != 0 && m.applied != INT32_MAX;
    }
    if (!allCapped) window.allowed = 0;
    window.moved = bytes * 8 * 1000000 / usec;
    shared_ = NextSharedRate(shared_, window);
    NRXLOG_DEBUG("rate pool: %zu sessions moved %lld of %lld bit/s: estimate %lld, %s",
                 members_.size(), static_cast<long long>(window.moved),
                 static_cast<long long>(window.allowed),
                 static_cast<long long>(shared_.estimate),
                 shared_.linkFound ? "the link found" : "growing");
    Reshare();
}

int64_t RatePool::DeliveredSince(Member* member) {
    TransferStat stat{};
    if (zelt_getOpt(member->handle, ZELT_OPT_STAT, &stat, sizeof stat) != 0) return 0;
    const int64_t delivered = std::max<int64_t>(stat.bytesDone - member->done, 0);
    member->done = std::max(member->done, stat.bytesDone);
    return delivered;
}

int32_t RatePool::Share() const {
    int32_t cap = 0;
    for (const Member& m : members_)
        if (m.cap != 0) cap = cap == 0 ? m.cap : std::min(cap, m.cap);
    return ShareRate(shared_, static_cast<uint64_t>(cap), static_cast<int>(members_.size()));
}

void RatePool::Reshare() {
    if (members_.empty()) return;
    // A member whose cap went (the capped files left) runs free again.
    int32_t share = Share();
    if (share == 0) share = INT32_MAX;
    for (Member& m : members_) {
        if (m.applied == share || (m.applied == 0 && share == INT32_MAX)) continue;
        if (zelt_setOpt(m.handle, ZELT_OPT_MAX_BITRATE, &share, sizeof share) == 0)
            m.applied = share;
    }
}

}  // namespace Norix
