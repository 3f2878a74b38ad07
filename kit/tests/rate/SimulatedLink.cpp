#include "SimulatedLink.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <random>

#include "rate/RatePool.h"
#include "v2_backend/delivery_rate.h"

namespace Norix {
namespace sim {
namespace {

constexpr int64_t kBlockBytes = 1316;
constexpr int64_t kBlockBits = kBlockBytes * 8;
// A sender holds at most this long of tokens (the protocol's token cap), a batch at least.
constexpr int64_t kTokenHoldMs = 16;
constexpr int64_t kBatchBlocks = 64;

// Packets a session (or the constant flow) sent in one step.
struct Piece {
    int pool = -1;  // -1: the constant flow
    int session = 0;
    int64_t firstPacket = 0;
    int64_t count = 0;
    int64_t span = 0;       // packets from the first that it still covered past loss and the queue
    int64_t delivered = 0;  // packets that went on
    int64_t repeats = 0;    // of them repeats; new blocks the rest
    int64_t sentAt = 0;
    int64_t at = 0;  // arrival, once served
};

struct Ack {
    int64_t at;  // when it reaches the sender
    int64_t rtt;
    uint16_t number;
    int64_t highest;  // the newest packet received; -1: none yet
    int64_t done;     // blocks it confirms anew
};

struct Session {
    int64_t blocks = 0;  // to move; 0: no end
    int64_t joinAt = 0;  // -1: once the first ones are done and the pool idled
    bool joined = false;
    bool finished = false;
    int64_t rate = 0;  // its option 0
    double tokens = 0;
    int64_t fresh = 0;                                // blocks sent once
    std::deque<std::pair<int64_t, int64_t>> missing;  // blocks found missing: when due, how many
    int64_t repeatsDue = 0;
    int64_t lastSend = 0;
    int64_t sentBytes = 0;
    int64_t packets = 0;
    SenderDeliveries d;
    ZeltDelivery record{};
    std::deque<Ack> acks;
    std::deque<std::pair<int64_t, int64_t>> shares;  // the pool's shares: when taken, how much
    // Its receiver.
    int64_t highest = -1;
    int64_t newSinceAck = 0;
    int64_t lostBlocks = 0;  // blocks the link lost and no repeat brought yet
    int64_t lastTrip = 0;    // the one-way trip of the newest data
    int64_t nextAck = 0;
    uint16_t ackNumber = 0;
    bool acknowledged = false;  // it sent an acknowledgement, which the sender echoes
    int64_t echoLate = 0;       // how much later its last acknowledgement reached the sender
};

struct Pool {
    SharedRate shared;
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<size_t> members;  // the sessions that joined, in the pool's order
    int64_t emptySince = -1;      // the first sessions all finished then
    int64_t sent = 0;             // packets
    int64_t delivered = 0;        // packets
    int64_t dropped = 0;          // by the queue

    explicit Pool(const SavedPath& saved) : shared(saved) {}
};

class Simulation {
public:
    Simulation(const Row& row, uint64_t seed)
        : row_(row), random_(seed), mbit_(row.mbit), rttMs_(row.rttMs), lossPpm_(row.lossPpm) {
        linkPerMs_ = static_cast<double>(mbit_) * kMbit / kBlockBits / 1000;
        queueLimit_ = QueueFor(mbit_, rttMs_);
        pools_.push_back(std::make_unique<Pool>(row.saved));
        if (row.otherPool) pools_.push_back(std::make_unique<Pool>(SavedPath{}));
        for (size_t p = 0; p < pools_.size(); ++p) {
            Pool& pool = *pools_[p];
            const int64_t from = p > 0 ? row.otherFromS * kSecond : 0;
            for (int i = 0; i < row.sessions; ++i) {
                auto s = std::make_unique<Session>();
                s->blocks = row.firstBlocks;
                s->joinAt = from + static_cast<int64_t>(i) * row.joinEveryMs * kMs;
                pool.sessions.push_back(std::move(s));
            }
            if (row.firstBlocks > 0) {
                for (int i = 0; i < row.sessions; ++i) {
                    auto s = std::make_unique<Session>();
                    s->joinAt = -1;
                    pool.sessions.push_back(std::move(s));
                }
            }
        }
    }

    Figures Run() {
        const int64_t end = row_.seconds * kSecond;
        int64_t overSince = -1, underSince = -1, riseAt = -1, underFrom = 0;
        int64_t judgeFrom = row_.judgeFromS * kSecond;
        double offered = 0, used = 0, halves[2] = {0, 0};
        size_t change = 0;
        for (int64_t t = 0; t < end; t += kMs) {
            while (change < row_.changes.size() && row_.changes[change].atMs * kMs <= t) {
                const LinkChange& c = row_.changes[change++];
                if (c.mbit > mbit_) riseAt = t;
                ChangeLink(c);
                sentAtChange_ = pools_[0]->sent;
                droppedAtChange_ = pools_[0]->dropped;
            }
            const int64_t before[2] = {pools_[0]->delivered,
                                       pools_.size() > 1 ? pools_[1]->delivered : 0};
            Arrive(t);
            for (size_t p = 0; p < pools_.size(); ++p) {
                Acknowledge(pools_[p].get(), t);
                if (t % kTickUsec == 0) Tick(pools_[p].get(), t);
                Send(pools_[p].get(), static_cast<int>(p), t);
            }
            if (Other(t) && !row_.otherFirst) {
                Piece other;
                other.count = static_cast<int64_t>(row_.otherMbit * 1000.0 / kBlockBits);
                entering_.push_back(other);
            }
            // The pieces of a step reach the queue in no order of their senders'.
            std::shuffle(entering_.begin(), entering_.end(), random_);
            for (const Piece& piece : entering_) Enter(piece);
            entering_.clear();
            Serve(t);

            const Pool& pool = *pools_[0];
            const bool active = !pool.members.empty();
            const int64_t rate = active ? pool.shared.Rate() : 0;
            const PathState& path = pool.shared.Path();
            const double link = static_cast<double>(Offered(t));
            figures_.round = (rttMs_ + AckEveryMs()) * kMs + kTickUsec;
            // (Above a hundredth over: a probe's 5/4 of a rate measured a hair above the link's
            // is at it.)
            if (active && rate > link * 5 / 4 * 1.01) {
                if (overSince < 0) overSince = t;
                figures_.longestOver = std::max(figures_.longestOver, t + kMs - overSince);
            } else {
                overSince = -1;
            }
            if (active && pool.emptySince >= 0)
                figures_.laterPeak = std::max(figures_.laterPeak, static_cast<double>(rate) / link);
            if (riseAt >= 0 && active && rate >= link * 9 / 10) {
                figures_.reachAfterRise = t - riseAt;
                riseAt = -1;
            }
            // (ProbeRTT halves the rate on purpose, for 200 ms and a round.)
            if (active && underFrom > 0 && t >= underFrom && riseAt < 0 && rate < link / 2 &&
                path.phase != PathPhase::ProbeRtt) {
                if (underSince < 0) underSince = t;
                figures_.longestUnder = std::max(figures_.longestUnder, t + kMs - underSince);
            } else {
                underSince = -1;
            }
            figures_.resumed = figures_.resumed || path.resume == PathResume::Climb;
            figures_.refused = figures_.refused || path.resume == PathResume::Refused;
            if (active && path.resume == PathResume::Climb)
                figures_.climbPeak = std::max(figures_.climbPeak, static_cast<double>(rate) / link);
            if (t < kSecond)
                figures_.firstSecond +=
                    static_cast<double>(pool.delivered - before[0]) * kBlockBits / link;
            if (!figures_.leftStartup && active && path.phase != PathPhase::Startup) {
                figures_.leftStartup = true;
                figures_.startupLeftAt = static_cast<double>(MaxBw(path)) / link;
                underFrom = t + 2 * figures_.round;
                if (judgeFrom == 0) judgeFrom = underFrom;
            }
            if (active && judgeFrom > 0 && t >= judgeFrom) {
                offered += link / 1000;
                used += static_cast<double>(pool.delivered - before[0]) * kBlockBits;
            }
            if (t >= end / 2) {
                for (size_t p = 0; p < pools_.size(); ++p)
                    halves[p] += static_cast<double>(pools_[p]->delivered - before[p]) * kBlockBits;
            }
            if (t % (100 * kMs) == 0)
                figures_.trace +=
                    std::to_string(rate / kMbit) + "SDdcruR"[static_cast<int>(path.phase)] + " ";
        }
        const Pool& pool = *pools_[0];
        figures_.used = offered > 0 ? used / offered : 0;
        PathToKeep(pool.shared.Path(), &figures_.kept);
        figures_.repeats = static_cast<double>(pool.sent - pool.delivered) /
                           static_cast<double>(std::max<int64_t>(pool.delivered, 1));
        figures_.queueDrops = static_cast<double>(pool.dropped) /
                              static_cast<double>(std::max<int64_t>(pool.sent, 1));
        if (!row_.changes.empty())
            figures_.dropsAfterChange =
                static_cast<double>(pool.dropped - droppedAtChange_) /
                static_cast<double>(std::max<int64_t>(pool.sent - sentAtChange_, 1));
        const double half = static_cast<double>(row_.mbit) * kMbit * (end / 2) / kSecond;
        figures_.share = std::min(halves[0], pools_.size() > 1 ? halves[1] : halves[0]) / half;
        return figures_;
    }

private:
    int64_t AckEveryMs() const { return row_.ackEveryMs > 0 ? row_.ackEveryMs : rttMs_; }
    bool Other(int64_t t) const {
        return row_.otherMbit > 0 && t >= row_.otherFromS * kSecond && t < row_.otherToS * kSecond;
    }
    // Bits per second the link offers the first pool at `t`.
    int64_t Offered(int64_t t) const { return (mbit_ - (Other(t) ? row_.otherMbit : 0)) * kMbit; }
    int64_t QueueFor(int64_t mbit, int rttMs) const {
        const double perMs = static_cast<double>(mbit) * kMbit / kBlockBits / 1000;
        return static_cast<int64_t>(perMs * std::max(row_.queueMs > 0 ? row_.queueMs : rttMs, 5)) +
               1;
    }
    void ChangeLink(const LinkChange& c) {
        mbit_ = c.mbit;
        rttMs_ = c.rttMs;
        lossPpm_ = c.lossPpm;
        linkPerMs_ = static_cast<double>(mbit_) * kMbit / kBlockBits / 1000;
        if (row_.queueShrinks) queueLimit_ = QueueFor(mbit_, rttMs_);
    }
    int64_t OneWay(int64_t t) {
        if (row_.jitterMs > 0 && t >= nextJitter_) {
            std::uniform_int_distribution<int64_t> offset(-row_.jitterMs * kMs,
                                                          row_.jitterMs * kMs);
            jitter_ = offset(random_);
            nextJitter_ = t + 10 * kMs;
        }
        return rttMs_ * kMs / 2 + jitter_;
    }

    // What reached the receivers.
    void Arrive(int64_t t) {
        while (!flying_.empty() && flying_.front().at <= t) {
            const Piece& piece = flying_.front();
            Pool& pool = *pools_[static_cast<size_t>(piece.pool)];
            Session& s = *pool.sessions[static_cast<size_t>(piece.session)];
            pool.delivered += piece.delivered;
            s.lastTrip = piece.at - piece.sentAt;
            // A block sent anew is new to the receiver; a repeat only while the link lost some.
            const int64_t repeats = std::min(piece.delivered, piece.repeats);
            const int64_t filled = std::min(repeats, s.lostBlocks);
            s.lostBlocks -= filled;
            s.newSinceAck += piece.delivered - repeats + filled;
            if (piece.delivered > 0)
                s.highest = std::max(s.highest, piece.firstPacket + piece.span - 1);
            flying_.pop_front();
        }
    }
    // The receivers' acknowledgements leave, and the senders take those that came.
    void Acknowledge(Pool* pool, int64_t t) {
        const int64_t stallEnd = (row_.stallAtMs + row_.stallMs) * kMs;
        for (size_t i : pool->members) {
            Session& s = *pool->sessions[i];
            if (t >= s.nextAck) {
                // The receiver times the round trip at the latest echo of its acknowledgement,
                // which its sender puts on all it sends within 15 ms of taking it: the last one
                // leaves up to a token step (8 ms) before that. Before any echo, the round trip
                // is the handshake's.
                std::uniform_int_distribution<int64_t> latest(7 * kMs, 15 * kMs);
                const int64_t echo = s.acknowledged ? latest(random_) : 0;
                s.acknowledged = true;
                // (An acknowledgement held back is echoed that much later: the next one's round
                // trip, timed at that echo, is as much longer.)
                Ack ack{t + rttMs_ * kMs / 2, s.lastTrip + rttMs_ * kMs / 2 + echo + s.echoLate,
                        s.ackNumber++, s.highest, s.newSinceAck};
                if (t >= row_.stallAtMs * kMs && t < stallEnd) ack.at = std::max(ack.at, stallEnd);
                s.echoLate = ack.at - (t + rttMs_ * kMs / 2);
                s.acks.push_back(ack);
                s.newSinceAck = 0;
                // At the period the pool asks for, else the row's.
                const int64_t asked = pool->shared.AckPeriodMs();
                s.nextAck += (asked > 0 ? asked : AckEveryMs()) * kMs;
            }
            while (!s.acks.empty() && s.acks.front().at <= t) {
                const Ack& ack = s.acks.front();
                AckPiece piece;
                piece.number = ack.number;
                piece.reports = ack.highest >= 0 ? 1 : 0;
                piece.highest[0] = static_cast<uint16_t>(ack.highest);
                piece.done = ack.done;
                const int64_t lostBefore = s.record.lost;
                TakeAckInto(&s.d, piece, kBlockBytes, t, ack.rtt, &s.record);
                // Sent again once the resend time-out since their pass has run (twice the round
                // trip, half a second at least).
                const int64_t lost = s.record.lost - lostBefore;
                if (lost > 0) s.missing.emplace_back(t + Timeout() - rttMs_ * kMs, lost);
                s.acks.pop_front();
            }
        }
    }
    int64_t Timeout() const { return std::max<int64_t>(500 * kMs, 2 * rttMs_ * kMs); }

    void Tick(Pool* pool, int64_t t) {
        for (size_t m = 0; m < pool->members.size(); ++m) {
            Session& s = *pool->sessions[pool->members[m]];
            s.record.now = t;
            PathSample sample;
            pool->shared.Take(m, s.record, s.blocks > 0 && s.fresh >= s.blocks, &sample);
        }
        pool->shared.Pass(t);
        // Finished sessions leave; others join when due.
        for (size_t m = pool->members.size(); m-- > 0;) {
            Session& s = *pool->sessions[pool->members[m]];
            if (s.blocks > 0 && s.record.delivered >= s.blocks) {
                s.finished = true;
                pool->shared.Leave(m);
                pool->members.erase(pool->members.begin() + static_cast<std::ptrdiff_t>(m));
                if (pool->members.empty()) pool->emptySince = t;
            }
        }
        for (size_t i = 0; i < pool->sessions.size(); ++i) {
            Session& s = *pool->sessions[i];
            const bool due =
                s.joinAt >= 0 ? t >= s.joinAt
                              : pool->emptySince >= 0 && t >= pool->emptySince + row_.idleMs * kMs;
            if (s.joined || !due) continue;
            s.joined = true;
            s.nextAck = t + (row_.alignedAcks
                                 ? 0
                                 : AckEveryMs() * kMs * static_cast<int64_t>(i) / row_.sessions);
            pool->shared.Join(t, 0);
            pool->members.push_back(i);
        }
        // (A report comes once the period the pool asks for, else the row's.)
        const int64_t asked = pool->shared.AckPeriodMs();
        const int64_t late = row_.sharesLate ? (asked > 0 ? asked : AckEveryMs()) * kMs : 0;
        for (size_t m = 0; m < pool->members.size(); ++m) {
            Session& s = *pool->sessions[pool->members[m]];
            s.shares.emplace_back(t + late, pool->shared.ShareOf(m));
            while (!s.shares.empty() && s.shares.front().first <= t) {
                s.rate = s.shares.front().second;
                s.shares.pop_front();
            }
            pool->shared.Applied(m, static_cast<int32_t>(s.rate));
        }
    }

    void Send(Pool* pool, int index, int64_t t) {
        for (size_t i : pool->members) {
            Session& s = *pool->sessions[i];
            while (!s.missing.empty() && s.missing.front().first <= t) {
                s.repeatsDue += s.missing.front().second;
                s.missing.pop_front();
            }
            const bool freshLeft = s.blocks == 0 || s.fresh < s.blocks;
            // A tail repeats what is not confirmed once a time-out passed without a send.
            if (!freshLeft && s.repeatsDue == 0 && s.missing.empty() && t - s.lastSend >= Timeout())
                s.repeatsDue = s.blocks - s.record.delivered;
            const double perMs = static_cast<double>(s.rate) / kBlockBits / 1000;
            s.tokens =
                std::min(s.tokens + perMs, std::max<double>(perMs * kTokenHoldMs, kBatchBlocks));
            auto n = static_cast<int64_t>(s.tokens);
            const int64_t repeats = std::min(n, s.repeatsDue);
            const int64_t fresh =
                std::min(n - repeats, freshLeft ? (s.blocks == 0 ? n : s.blocks - s.fresh) : 0);
            n = repeats + fresh;
            if (n == 0) continue;
            s.tokens -= static_cast<double>(n);
            s.repeatsDue -= repeats;
            s.fresh += fresh;
            s.lastSend = t;
            const int64_t sentBefore = s.sentBytes;
            s.sentBytes += n * kBlockBytes;
            pool->sent += n;
            Piece piece;
            piece.pool = index;
            piece.session = static_cast<int>(i);
            piece.firstPacket = s.packets;
            piece.count = n;
            piece.sentAt = t;
            piece.repeats = repeats;
            s.packets += n;
            MarkBatch(&s.d, 0, n, sentBefore, s.sentBytes, t);
            entering_.push_back(piece);
        }
    }

    // Packets enter the link: random loss, then the queue's tail drop.
    void Enter(Piece piece) {
        const int64_t count = piece.count;
        std::binomial_distribution<int64_t> loss(count, lossPpm_ / 1e6);
        const int64_t survived = count - (lossPpm_ > 0 ? loss(random_) : 0);
        const int64_t admitted = std::min(survived, std::max<int64_t>(queueLimit_ - queued_, 0));
        piece.span = count - (survived - admitted);
        piece.delivered = admitted;
        if (piece.pool >= 0) {
            Pool& pool = *pools_[static_cast<size_t>(piece.pool)];
            pool.sessions[static_cast<size_t>(piece.session)]->lostBlocks += count - admitted;
            pool.dropped += survived - admitted;
        }
        if (admitted == 0) return;
        queued_ += admitted;
        queue_.push_back(piece);
    }

    void Serve(int64_t t) {
        credit_ +=
            linkPerMs_ * (Other(t) && row_.otherFirst ? 1.0 - double(row_.otherMbit) / mbit_ : 1.0);
        while (!queue_.empty() && credit_ >= static_cast<double>(queue_.front().delivered)) {
            Piece piece = queue_.front();
            queue_.pop_front();
            credit_ -= static_cast<double>(piece.delivered);
            queued_ -= piece.delivered;
            if (piece.pool < 0) continue;
            piece.at = lastArrival_ = std::max(lastArrival_, t + OneWay(t));
            flying_.push_back(piece);
        }
        if (queue_.empty()) credit_ = std::min(credit_, 1.0);  // an idle link saves nothing
    }

    Row row_;
    std::mt19937_64 random_;
    int64_t mbit_;
    int rttMs_;
    int lossPpm_;
    double linkPerMs_ = 0;
    int64_t queueLimit_ = 0;
    std::vector<std::unique_ptr<Pool>> pools_;
    std::vector<Piece> entering_;  // this step's
    std::deque<Piece> queue_;
    int64_t queued_ = 0;
    double credit_ = 0;
    std::deque<Piece> flying_;
    int64_t lastArrival_ = 0;
    int64_t jitter_ = 0;
    int64_t nextJitter_ = 0;
    int64_t sentAtChange_ = 0;  // the first pool's packets sent and dropped at the last change
    int64_t droppedAtChange_ = 0;
    Figures figures_;
};

}  // namespace

Figures Simulate(const Row& row, uint64_t seed) {
    return Simulation(row, seed).Run();
}

}  // namespace sim
}  // namespace Norix
