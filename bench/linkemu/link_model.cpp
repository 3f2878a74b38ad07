#include "link_model.h"

#include <algorithm>

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// Nanoseconds to put `bytes` on a link of `kbit` kbit/s.
int64_t SerialisationNs(int64_t bytes, int64_t kbit) {
    return bytes * 8 * kNsPerSecond / (kbit * 1000);
}

}  // namespace

LinkModel::LinkModel(const LinkDirection& params) : params_(params), random_(params.seed) {}

int64_t LinkModel::backlogBytes(int64_t now) const {
    if (params_.rateKbit <= 0 || busyUntil_ <= now) return 0;
    return (busyUntil_ - now) * params_.rateKbit * 1000 / 8 / kNsPerSecond;
}

LinkVerdict LinkModel::admit(int64_t now, int32_t bytes, int64_t* departure) {
    if (params_.lossPpm > 0 && random_() % 1000000 < params_.lossPpm) return LinkVerdict::Lost;
    if (params_.rateKbit <= 0) {
        *departure = now + params_.delayNs;
        return LinkVerdict::Forward;
    }
    // The frame on the wire right now does not count against the queue.
    if (busyUntil_ > now && backlogBytes(now) + bytes > params_.queueBytes) {
        return LinkVerdict::QueueFull;
    }
    busyUntil_ = std::max(busyUntil_, now) + SerialisationNs(bytes, params_.rateKbit);
    *departure = busyUntil_ + params_.delayNs;
    return LinkVerdict::Forward;
}
