#include "engine/RatePool.h"

#include <algorithm>
#include <climits>

#include "base/KitLog.h"

namespace Norix {

int32_t RatePool::Join(ZeltHandle* handle, int32_t cap, int64_t bytes) {
    std::lock_guard<std::mutex> lock(lock_);
    const Clock::time_point now = Clock::now();
    if (members_.empty()) {
        windowStart_ = now;
        left_ = Progress{};
        ended_ = shortEnded_ = false;
    }
    members_.push_back(Member{handle, cap, bytes, now, Progress{}, 0});
    const int32_t share = Shares().fresh;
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
        // What it did in this window still counts.
        const Progress since = MeasureSince(&*it);
        left_.done += since.done;
        left_.sent += since.sent;
        ended_ = true;
        shortEnded_ =
            shortEnded_ || Clock::now() - it->joined < std::chrono::microseconds(2 * kWindowUsec);
        members_.erase(it);
        break;
    }
    Reshare();
}

void RatePool::Tick() {
    if (!learns_) return;
    std::lock_guard<std::mutex> lock(lock_);
    const bool tailsChanged = MarkTails();
    const Clock::time_point now = Clock::now();
    const int64_t usec =
        std::chrono::duration_cast<std::chrono::microseconds>(now - windowStart_).count();
    if (members_.empty() || usec < kWindowUsec) {
        if (tailsChanged) Reshare();
        return;
    }
    RateWindow window;
    Progress bytes = left_;
    bool allCapped = true;
    for (Member& m : members_) {
        const Progress since = MeasureSince(&m);
        bytes.done += since.done;
        bytes.sent += since.sent;
        window.allowed += m.applied;
        allCapped = allCapped && m.applied != 0 && m.applied != INT32_MAX;
    }
    if (!allCapped) window.allowed = 0;
    window.moved = bytes.done * 8 * 1000000 / usec;
    window.sent = bytes.sent * 8 * 1000000 / usec;
    window.ended = ended_;
    window.shortEnded = shortEnded_;
    windowStart_ = now;
    left_ = Progress{};
    ended_ = shortEnded_ = false;
    shared_ = NextSharedRate(shared_, window);
    NRXLOG_DEBUG(
        "rate pool: %zu sessions moved %lld of %lld bit/s, sent %lld in %lld ms: "
        "estimate %lld, level %lld%s",
        members_.size(), static_cast<long long>(window.moved),
        static_cast<long long>(window.allowed), static_cast<long long>(window.sent),
        static_cast<long long>(usec / 1000), static_cast<long long>(shared_.estimate),
        static_cast<long long>(shared_.level), shared_.probing ? ", probing" : "");
    Reshare();
}

RatePool::Progress RatePool::MeasureSince(Member* member) {
    TransferStat stat{};
    if (zelt_getOpt(member->handle, ZELT_OPT_STAT, &stat, sizeof stat) != 0) return Progress{};
    // Repeats of the tail, sent until the receiver confirms the end, say nothing of the
    // link.
    const int64_t firstPass = member->bytes > 0 ? member->bytes : INT64_MAX;
    Progress& last = member->measured;
    const Progress now{std::max(last.done, stat.bytesDone),
                       std::max(last.sent, std::min(stat.wireBytes, firstPass))};
    const Progress since{now.done - last.done, now.sent - last.sent};
    last = now;
    return since;
}

bool RatePool::MarkTails() {
    bool marked = false;
    for (Member& m : members_) {
        if (m.tail || m.bytes <= 0) continue;
        TransferStat stat{};
        if (zelt_getOpt(m.handle, ZELT_OPT_STAT, &stat, sizeof stat) == 0 &&
            stat.payloadBytes >= m.bytes)
            m.tail = marked = true;
    }
    return marked;
}

SessionShares RatePool::Shares() const {
    int32_t cap = 0;
    int tails = 0;
    for (const Member& m : members_) {
        if (m.cap != 0) cap = cap == 0 ? m.cap : std::min(cap, m.cap);
        tails += m.tail ? 1 : 0;
    }
    return ShareRates(shared_, static_cast<uint64_t>(cap),
                      static_cast<int>(members_.size()) - tails, tails);
}

void RatePool::Reshare() {
    if (members_.empty()) return;
    const SessionShares shares = Shares();
    for (Member& m : members_) {
        int32_t share = m.tail ? shares.tail : shares.fresh;
        // A member whose cap went (the capped files left) runs free again.
        if (share == 0) share = INT32_MAX;
        if (m.applied == share || (m.applied == 0 && share == INT32_MAX)) continue;
        if (zelt_setOpt(m.handle, ZELT_OPT_MAX_BITRATE, &share, sizeof share) == 0)
            m.applied = share;
    }
}

}  // namespace Norix
