#include "rate/RatePool.h"

#include <algorithm>
#include <string>

#include "base/KitLog.h"
#include "rate/TransferRate.h"

namespace Norix {
namespace {

constexpr int64_t kUsecPerMs = 1000;
// A session that sent less than this part (percent) of its share was held back by something
// else than the path (its disk, its host, its end): its samples do not tell the path's rate.
constexpr int64_t kUsedPercent = 80;
// A tail runs at this part of an equal share.
constexpr uint64_t kTailPart = 8;
// Receivers acknowledge at least this often (the protocol's written period) and, asked to
// acknowledge every round trip, no more often than this: each round costs the sender a report.
constexpr int64_t kWrittenAckPeriodMs = 200;
constexpr int64_t kLeastAckPeriodMs = 10;

int32_t RateOption(uint64_t bits) {
    return ZeltRateOption(std::max<uint64_t>(bits, 1));
}

// The median; of an even count, the mean of the middle two.
int64_t Middle(std::vector<int64_t> values) {
    const auto upper = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), upper, values.end());
    if (values.size() % 2 == 1) return *upper;
    const int64_t lower = *std::max_element(values.begin(), upper);
    return lower + (*upper - lower) / 2;
}

}  // namespace

bool SumDeliveries(std::vector<MemberDeliveries>* members, size_t i, const ZeltDelivery& d,
                   int32_t share, double part, bool judged, PathSample* sample, int64_t staleUsec) {
    MemberDeliveries& m = (*members)[i];
    if (d.samples == m.samples) return false;
    *sample = PathSample{};
    sample->at = d.at;
    sample->sentFrom = d.sentFrom;
    sample->sentAt = d.sentAt;
    sample->rtt = d.rtt;
    sample->delivered = std::max<int64_t>(d.delivered - m.delivered, 0);
    sample->lost = std::max<int64_t>(d.lost - m.lost, 0);
    const int64_t given = judged && m.share > 0 ? std::min(share, m.share) : 0;
    // The data it measures went out since about its last sample, at the part it had then or
    // at the one it has now: the larger of the two, so that shares that changed meanwhile (a
    // session joined or left) never make it read above what the path delivered.
    const double then = std::max(m.part, part);
    const int64_t sendRate = d.sendRate > 0 ? d.sendRate : d.rate;
    m.samples = d.samples;
    m.delivered = d.delivered;
    m.lost = d.lost;
    m.at = d.at;
    m.pathRate = then > 0 ? static_cast<int64_t>(static_cast<double>(d.rate) / then) : 0;
    m.pathSendRate = then > 0 ? static_cast<int64_t>(static_cast<double>(sendRate) / then) : 0;
    m.share = share;
    m.part = part;
    m.slow = d.sendRate <= 0 || (given > 0 && d.sendRate * 100 < given * kUsedPercent);
    m.fresh = judged;
    // Each session's deliveries over its part tell what the path delivered; the pool takes the
    // middle one of those of the sessions that still send new blocks (one whose share of the
    // queue or of the repeats ran ahead or behind for a while moves nothing; one that joined
    // since counts once it was measured); those whose confirmations stalled are left out until
    // they are measured again. Tails repeat what may have arrived: they tell the path's rate
    // only when nothing else does, and then as held back.
    const bool anyFresh = std::any_of(members->begin(), members->end(),
                                      [](const auto& o) { return o.fresh && o.samples > 0; });
    if (anyFresh && !m.fresh) sample->delivered = sample->lost = 0;
    std::vector<int64_t> rates, sendRates;
    for (const MemberDeliveries& other : *members) {
        if (other.samples == 0 || other.fresh != anyFresh || other.at < d.at - staleUsec) continue;
        rates.push_back(other.pathRate);
        sendRates.push_back(other.pathSendRate);
        sample->appLimited = sample->appLimited || other.slow || !anyFresh;
    }
    if (rates.empty()) {
        sample->appLimited = true;  // nothing measured tells the path's rate now
    } else {
        sample->rate = Middle(std::move(rates));
        sample->sendRate = Middle(std::move(sendRates));
    }
    return true;
}

int64_t PoolRate(const PathState& path) {
    const int64_t rate = PathRate(path);
    // Start-up's first samples come from the first sessions to be confirmed: never below the
    // start, unless a loss showed the path slower.
    return path.phase == PathPhase::Startup && path.recoveryAt == 0 ? std::max(rate, kPoolStartRate)
                                                                    : rate;
}

SessionShares ShareRates(int64_t rate, uint64_t cap, int fresh, int tails) {
    uint64_t room = rate > 0 ? static_cast<uint64_t>(rate) : 0;
    if (cap != 0) room = room != 0 ? std::min(room, cap) : cap;
    if (room == 0) return {0, 0};
    const auto n = static_cast<uint64_t>(std::max(fresh + tails, 1));
    const int32_t equal = RateOption(room / n);
    if (fresh <= 0 || tails <= 0) return {equal, equal};
    const uint64_t tail = room / n / kTailPart;
    return {RateOption((room - tail * static_cast<uint64_t>(tails)) / static_cast<uint64_t>(fresh)),
            RateOption(tail)};
}

SharedRate::SharedRate(const SavedPath& saved) {
    ResumeSaved(&path_, saved, kPoolStartRate);
}

void SharedRate::Join(int64_t now, uint64_t serverCap) {
    if (members_.empty()) ResumePath(&path_, now);
    members_.push_back(Member{serverCap});
    deliveries_.emplace_back();
    members_.back().applied = Shares().fresh;
    // The share and part of each member not yet measured, its own too: as it starts, once all
    // took their shares. A member that joined just before sends its first measured data at the
    // share it has beside this one, not at the whole rate it was given alone.
    double all = 0;
    for (size_t i = 0; i < members_.size(); ++i) all += ShareOf(i);
    for (size_t i = 0; i < members_.size(); ++i) {
        MemberDeliveries& d = deliveries_[i];
        if (d.samples > 0) continue;
        d.share = ShareOf(i);
        d.part = all > 0 ? d.share / all : 0;
    }
}

void SharedRate::Leave(size_t i) {
    if (i >= members_.size()) return;
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
    deliveries_.erase(deliveries_.begin() + static_cast<std::ptrdiff_t>(i));
}

void SharedRate::Applied(size_t i, int32_t share) {
    if (i >= members_.size()) return;
    members_[i].applied = share;
    // The data its next sample measures was sent within the least share it had meanwhile.
    MemberDeliveries& d = deliveries_[i];
    if (d.samples > 0) d.share = std::min(d.share, share);
}

void SharedRate::TakeHandshakeRtt(int64_t rtt) {
    if (rtt > 0 && (handshakeRtt_ == 0 || rtt < handshakeRtt_)) handshakeRtt_ = rtt;
}

bool SharedRate::Take(size_t i, const ZeltDelivery& d, bool tail, PathSample* sample) {
    Member& m = members_[i];
    m.tail = m.tail || tail;
    const int64_t period = AckPeriodMs() > 0 ? AckPeriodMs() : kWrittenAckPeriodMs;
    if (!SumDeliveries(&deliveries_, i, d, m.applied, Part(i), !m.tail, sample,
                       2 * period * kUsecPerMs))
        return false;
    // A cap keeps the sessions below the model's rate: they learn nothing of the path's.
    sample->appLimited = sample->appLimited || Rate() < PathRate(path_);
    TakePathSample(&path_, *sample);
    return true;
}

void SharedRate::Pass(int64_t now) {
    PassTime(&path_, now);
}

int64_t SharedRate::Rate() const {
    const int64_t rate = PoolRate(path_);
    uint64_t cap = userCap_;
    for (const Member& m : members_) cap = ChooseBitrate(cap, m.serverCap);
    return cap != 0
               ? std::min<int64_t>(rate, static_cast<int64_t>(std::min<uint64_t>(cap, INT64_MAX)))
               : rate;
}

int32_t SharedRate::ShareOf(size_t i) const {
    const SessionShares shares = Shares();
    return members_[i].tail ? shares.tail : shares.fresh;
}

int32_t SharedRate::AckPeriodMs() const {
    // A round each round trip while the model's phase ends at a round (it starts up, drains a
    // queue, probes or times the round trip); the protocol's own period while it cruises.
    if (path_.phase == PathPhase::Cruise && path_.bwLo == kNoPathBound &&
        path_.inflightLo == kNoPathBound)
        return 0;
    const int64_t rtt = path_.rtt > 0 ? path_.rtt : handshakeRtt_;
    if (rtt <= 0) return 0;
    return static_cast<int32_t>(
        std::clamp(rtt / kUsecPerMs, kLeastAckPeriodMs, kWrittenAckPeriodMs));
}

double SharedRate::Part(size_t i) const {
    double all = 0;
    for (const Member& m : members_) all += m.applied;
    return all > 0 ? members_[i].applied / all : 0;
}

SessionShares SharedRate::Shares() const {
    int tails = 0;
    for (const Member& m : members_) tails += m.tail ? 1 : 0;
    return ShareRates(Rate(), 0, static_cast<int>(members_.size()) - tails, tails);
}

RatePool::RatePool(const SavedPath& saved) : shared_(saved) {}

int32_t RatePool::Join(ZeltHandle* handle, uint64_t userCap, uint64_t serverCap, int64_t bytes) {
    std::lock_guard<std::mutex> lock(lock_);
    shared_.SetUserCap(userCap);
    const int32_t paced = 1;
    const int32_t rc = zelt_setOpt(handle, ZELT_OPT_PACED, &paced, sizeof paced);
    if (rc != 0) return rc;
    ZeltDelivery d{};
    if (zelt_getOpt(handle, ZELT_OPT_DELIVERY, &d, sizeof d) == 0) now_ = std::max(now_, d.now);
    shared_.Join(now_, serverCap);
    const size_t i = shared_.Size() - 1;
    const int32_t share = shared_.ShareOf(i);
    const int32_t shared = zelt_setOpt(handle, ZELT_OPT_MAX_BITRATE, &share, sizeof share);
    if (shared != 0) {
        shared_.Leave(i);
        return shared;
    }
    members_.push_back(Member{handle, bytes});
    shared_.Applied(i, share);
    Reshare();
    return 0;
}

void RatePool::Leave(ZeltHandle* handle) {
    std::lock_guard<std::mutex> lock(lock_);
    for (size_t i = 0; i < members_.size(); ++i) {
        if (members_[i].handle != handle) continue;
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
        shared_.Leave(i);
        break;
    }
    Reshare();
}

void RatePool::Tick(uint64_t userCap) {
    std::lock_guard<std::mutex> lock(lock_);
    shared_.SetUserCap(userCap);
    for (size_t i = 0; i < members_.size(); ++i) {
        const Member& m = members_[i];
        const bool tail = ReachedTail(m);
        ZeltDelivery d{};
        if (zelt_getOpt(m.handle, ZELT_OPT_DELIVERY, &d, sizeof d) != 0) continue;
        now_ = std::max(now_, d.now);
        // The handshake timed the path's round trip before any data (option 4 has it first).
        TransferStat stat{};
        if (d.samples == 0 && zelt_getOpt(m.handle, ZELT_OPT_STAT, &stat, sizeof stat) == 0)
            shared_.TakeHandshakeRtt(int64_t{stat.rtt} * kUsecPerMs);
        const PathState before = shared_.Path();
        PathSample sample;
        if (!shared_.Take(i, d, tail, &sample)) continue;
        const PathState& after = shared_.Path();
        if (after.phase != before.phase || after.roundStart != before.roundStart ||
            after.resume != before.resume)
            LogPath(before, sample);
    }
    shared_.Pass(now_);
    Reshare();
}

bool RatePool::PathToKeep(SavedPath* kept) {
    std::lock_guard<std::mutex> lock(lock_);
    return Norix::PathToKeep(shared_.Path(), kept);
}

void RatePool::Reshare() {
    const int32_t period = shared_.AckPeriodMs();
    for (size_t i = 0; i < members_.size(); ++i) {
        Member& m = members_[i];
        const int32_t share = shared_.ShareOf(i);
        if (share != shared_.AppliedOf(i) &&
            zelt_setOpt(m.handle, ZELT_OPT_MAX_BITRATE, &share, sizeof share) == 0)
            shared_.Applied(i, share);
        if (m.ackPeriod != period &&
            zelt_setOpt(m.handle, ZELT_OPT_ACK_PERIOD, &period, sizeof period) == 0)
            m.ackPeriod = period;
    }
}

bool RatePool::ReachedTail(const Member& member) const {
    if (member.bytes <= 0) return false;
    TransferStat stat{};
    return zelt_getOpt(member.handle, ZELT_OPT_STAT, &stat, sizeof stat) == 0 &&
           stat.payloadBytes >= member.bytes;
}

void RatePool::LogPath(const PathState& before, const PathSample& sample) const {
    static const char* const kPhases[] = {"start-up", "drain", "down",     "cruise",
                                          "refill",   "up",    "probe-rtt"};
    static const char* const kResumes[] = {"", " (saved path: reconnoitring)",
                                           " (saved path: climbing to it)",
                                           " (saved path: refused)"};
    const PathState& path = shared_.Path();
    // A bound that holds nothing back reads "none".
    const auto bound = [](int64_t value) {
        return value == kNoPathBound ? std::string("none") : std::to_string(value);
    };
    NRXLOG_DEBUG(
        "rate pool: %zu sessions delivered %lld bit/s of %lld sent, rtt %lld us (least %lld), "
        "lost %lld of %lld packets this round: %s%s, rate %lld, delivery rate %lld, in flight "
        "at most %s bit, lower bounds %s bit/s and %s bit",
        members_.size(), static_cast<long long>(sample.rate),
        static_cast<long long>(sample.sendRate), static_cast<long long>(path.rtt),
        static_cast<long long>(path.minRtt), static_cast<long long>(before.roundLost + sample.lost),
        static_cast<long long>(before.roundLost + before.roundDelivered + sample.lost +
                               sample.delivered),
        kPhases[static_cast<int>(path.phase)], kResumes[static_cast<int>(path.resume)],
        static_cast<long long>(shared_.Rate()), static_cast<long long>(MaxBw(path)),
        bound(path.inflightHi).c_str(), bound(path.bwLo).c_str(), bound(path.inflightLo).c_str());
}

}  // namespace Norix
