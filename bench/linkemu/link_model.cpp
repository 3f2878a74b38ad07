/*
 * Decides the fate of each frame by arithmetic on the caller's clock, storing no frames. A call to
 * admit applies a due rate change, then random loss, then the queue limit, and last computes the
 * departure. The queue exists only as busyUntil_, while lastDeparture_ keeps departures from going
 * backwards.
 */
#include "link_model.h"

#include <algorithm>
#include <utility>

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
// A jittering delay takes a new value this often.
constexpr int64_t kJitterPeriodNs = 10000000;

// Nanoseconds to put `bytes` on a link of `kbit` kbit/s.
int64_t SerialisationNs(int64_t bytes, int64_t kbit) {
    // 1500 bytes at 100000 kbit/s take 1500 * 8 * 10^9 / 10^8 = 120000 ns.
    return bytes * 8 * kNsPerSecond / (kbit * 1000);
}

}  // namespace

LinkModel::LinkModel(const LinkDirection& params) : params_(params), random_(params.seed) {}

int64_t LinkModel::backlogBytes(int64_t now) const {
    if (params_.rateKbit <= 0 || busyUntil_ <= now) return 0;
    return (busyUntil_ - now) * params_.rateKbit * 1000 / 8 / kNsPerSecond;
}

int64_t LinkModel::delayNs(int64_t now) {
    if (params_.jitterNs <= 0) return params_.delayNs;
    if (now >= nextJitterAt_) {
        // With jitterNs 5 the span is 11: remainders 0 to 10, less 5, give -5 to 5.
        const uint64_t span = static_cast<uint64_t>(2 * params_.jitterNs + 1);
        jitterOffsetNs_ = static_cast<int64_t>(random_() % span) - params_.jitterNs;
        nextJitterAt_ = now + kJitterPeriodNs;
    }
    return std::max<int64_t>(params_.delayNs + jitterOffsetNs_, 0);
}

void LinkModel::start(int64_t now) {
    changeAt_ = params_.thenAfterNs > 0 ? now + params_.thenAfterNs : 0;
}

void LinkModel::toggle() {
    std::swap(params_.rateKbit, params_.thenRateKbit);
    std::swap(params_.queueBytes, params_.thenQueueBytes);
    // A direct call also cancels a pending timed change, which would otherwise swap the values
    // back.
    changeAt_ = 0;
}

LinkVerdict LinkModel::admit(int64_t now, int32_t bytes, int64_t* departure) {
    if (changeAt_ > 0 && now >= changeAt_) toggle();
    if (params_.lossPpm > 0 && random_() % 1000000 < params_.lossPpm) return LinkVerdict::Lost;
    if (params_.rateKbit <= 0) {
        *departure = lastDeparture_ = std::max(now + delayNs(now), lastDeparture_);
        return LinkVerdict::Forward;
    }
    // The frame on the wire right now does not count against the queue.
    if (busyUntil_ > now && backlogBytes(now) + bytes > params_.queueBytes) {
        return LinkVerdict::QueueFull;
    }
    // An idle link starts sending at now, a busy one after the frames already accepted.
    busyUntil_ = std::max(busyUntil_, now) + SerialisationNs(bytes, params_.rateKbit);
    *departure = lastDeparture_ = std::max(busyUntil_ + delayNs(now), lastDeparture_);
    return LinkVerdict::Forward;
}
