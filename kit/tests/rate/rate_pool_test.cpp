// The shared rate, and a start from a path an earlier process saved: how the pool shares and
// sums, the model's steps, and tables of simulated links (SimulatedLink.h) each run on many
// seeds, checked for what must hold after any change of the link.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "SimulatedLink.h"
#include "rate/PathModel.h"
#include "rate/RatePool.h"

using namespace Norix;
using namespace Norix::sim;

TEST(RatePool, SessionsShareOneRateWithinTheCap) {
    constexpr int64_t G = 1000000000;
    struct {
        int64_t rate;
        uint64_t cap;
        int fresh, tails;
        SessionShares shares;  // options 0; 0: not set
    } cases[] = {
        {0, 0, 16, 0, {0, 0}},                         // neither a rate nor a cap
        {0, 1000000000, 16, 0, {62500000, 62500000}},  // a cap alone
        {0, 5, 16, 0, {8, 8}},                         // never below what option 0 takes
        {G, 800000000, 16, 0, {50000000, 50000000}},   // the cap over all of them
        {G, 0, 0, 0, {1000000000, 1000000000}},        // no sessions counts as one
        {3 * G, 0, 1, 0, {INT32_MAX, INT32_MAX}},
        // A tail repeats what is not confirmed yet, most of which arrives twice: an eighth of
        // an equal share; the fresh sessions share the rest.
        {1100000000, 0, 8, 8, {128906250, 8593750}},
        {1100000000, 0, 15, 1, {72760416, 8593750}},
        {1100000000, 800000000, 12, 4, {64583333, 6250000}},
        {1100000000, 0, 0, 16, {68750000, 68750000}},  // only tails: nothing else uses the link
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + ", cap " + std::to_string(c.cap) + ", " +
                     std::to_string(c.fresh) + " fresh, " + std::to_string(c.tails) + " tails");
        const SessionShares shares = ShareRates(c.rate, c.cap, c.fresh, c.tails);
        EXPECT_EQ(shares.fresh, c.shares.fresh);
        EXPECT_EQ(shares.tail, c.shares.tail);
    }
}

// The pool's sample from its sessions' latest ones, as session `new` (the last) takes a new one
// at 1 s.
TEST(RatePool, SessionsTellWhatThePathDeliveredByTheirParts) {
    constexpr int64_t M = 1000000;
    struct Member {
        int64_t samples, at, rate, sendRate;
        bool fresh;
        int32_t share;  // at its last sample; also its share now
        double part;    // of all shares at its last sample
    };
    struct Case {
        const char* what;
        std::vector<Member> members;
        int64_t rate, sendRate;
        bool appLimited;
        double partNow = 0;  // the last one's part now; 0: as at its last sample
    } cases[] = {
        {"one that ran ahead for a while moves nothing",
         {{4, 900000, 100 * M, 100 * M, true, 100, 1 / 3.0},
          {4, 950000, 500 * M, 500 * M, true, 100, 1 / 3.0},
          {5, 1000000, 110 * M, 110 * M, true, 100, 1 / 3.0}},
         330 * M,
         330 * M,
         false},
        {"one that joined since counts once it was measured: the others had a third each",
         {{4, 900000, 300 * M, 300 * M, true, 100, 1 / 3.0},
          {4, 950000, 300 * M, 300 * M, true, 100, 1 / 3.0},
          {0, 0, 0, 0, true, 100, 1 / 4.0},
          {5, 1000000, 300 * M, 300 * M, true, 100, 1 / 3.0}},
         900 * M,
         900 * M,
         false},
        {"one left since its last sample: what it sent at a quarter and then a third reads as "
         "a third's",
         {{5, 1000000, 300 * M, 300 * M, true, 100, 1 / 4.0}},
         900 * M,
         900 * M,
         false,
         1 / 3.0},
        {"those whose confirmations stalled are left out until measured again (not counted as "
         "delivering nothing: a pool that grew would read half the path)",
         {{4, 500000, 100 * M, 100 * M, true, 100, 1 / 3.0},
          {4, 500000, 100 * M, 100 * M, true, 100, 1 / 3.0},
          {5, 1000000, 100 * M, 100 * M, true, 100, 1 / 3.0}},
         300 * M,
         300 * M,
         false},
        {"a tail's repeats tell nothing beside a fresh one",
         {{4, 950000, 20 * M, 40 * M, false, 10, 0.1}, {5, 1000000, 90 * M, 90 * M, true, 90, 0.9}},
         100 * M,
         100 * M,
         false},
        {"tails alone tell what they delivered, held back",
         {{4, 950000, 20 * M, 40 * M, false, 10, 0.5},
          {5, 1000000, 30 * M, 40 * M, false, 10, 0.5}},
         50 * M,
         80 * M,
         true},
        {"a send rate not known (data sent before the first confirmation: the session's own "
         "start) counts as the rate delivered, held back",
         {{5, 1000000, 100 * M, 0, true, 100, 1}},
         100 * M,
         100 * M,
         true},
        {"a session that sent less than its share does not tell the path's rate",
         {{5, 1000000, 50 * M, 50 * M, true, 100 * M, 1}},
         50 * M,
         50 * M,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<MemberDeliveries> members;
        for (const Member& m : c.members) {
            MemberDeliveries d;
            d.samples = m.samples - (&m == &c.members.back() ? 1 : 0);
            d.at = m.at;
            d.pathRate = static_cast<int64_t>(static_cast<double>(m.rate) / m.part);
            d.pathSendRate = static_cast<int64_t>(
                static_cast<double>(m.sendRate > 0 ? m.sendRate : m.rate) / m.part);
            d.fresh = m.fresh;
            d.share = m.share;
            d.part = m.part;
            members.push_back(d);
        }
        const Member& last = c.members.back();
        ZeltDelivery record{};
        record.samples = last.samples;
        record.at = last.at;
        record.rate = last.rate;
        record.sendRate = last.sendRate;
        const double part = c.partNow > 0 ? c.partNow : last.part;
        PathSample sample;
        ASSERT_TRUE(SumDeliveries(&members, members.size() - 1, record, last.share, part,
                                  last.fresh, &sample));
        EXPECT_NEAR(sample.rate, c.rate, 2);
        EXPECT_NEAR(sample.sendRate, c.sendRate, 2);
        EXPECT_EQ(sample.appLimited, c.appLimited);
        EXPECT_FALSE(SumDeliveries(&members, members.size() - 1, record, last.share, part,
                                   last.fresh, &sample))
            << "the same record again holds nothing new";
    }
}

// Sessions that join one after another as a transfer starts send at the shares they have beside
// each other: the first one's first sample reads what the pool delivered, not a quarter of it
// (read over the whole rate it was given while alone, start-up ended at a third of a 100-Mbit/s
// link).
TEST(RatePool, SessionsJoiningTogetherAreMeasuredAtTheirSharesBesideEachOther) {
    SharedRate shared(SavedPath{});
    for (size_t i = 0; i < 4; ++i) shared.Join(0, 0);
    for (size_t i = 0; i < 4; ++i) shared.Applied(i, shared.ShareOf(i));
    ZeltDelivery record{};
    record.samples = 1;
    record.at = 50000;
    record.rate = record.sendRate = 25000000;
    PathSample sample;
    ASSERT_TRUE(shared.Take(0, record, false, &sample));
    EXPECT_NEAR(sample.rate, 100000000, 2);
}

// Beside sessions that send new blocks, a tail's counts are left out: its repeats of what
// arrived would read as loss.
TEST(RatePool, ATailsRepeatsCountNoLossBesideFreshSessions) {
    std::vector<MemberDeliveries> members(2);
    members[0].samples = 3;
    members[0].at = 900000;
    members[0].pathRate = members[0].pathSendRate = 500000000;
    ZeltDelivery record{};
    record.samples = 1;
    record.at = 1000000;
    record.rate = record.sendRate = 10000000;
    record.delivered = 100;
    record.lost = 400;
    PathSample sample;
    ASSERT_TRUE(SumDeliveries(&members, 1, record, 10, 0.02, false, &sample));
    EXPECT_EQ(sample.lost, 0);
    EXPECT_EQ(sample.delivered, 0);
    record.samples = 2;
    record.lost = 800;
    ASSERT_TRUE(SumDeliveries(&members, 1, record, 10, 0.02, true, &sample));
    EXPECT_EQ(sample.lost, 400) << "a fresh session's losses count";
    // A tail's record while the only fresh session stalled: nothing tells the path's rate.
    members[1].fresh = false;
    record.samples = 3;
    record.at = 2000000;
    ASSERT_TRUE(SumDeliveries(&members, 1, record, 10, 0.02, false, &sample));
    EXPECT_EQ(sample.rate, 0);
    EXPECT_TRUE(sample.appLimited);
}

namespace {

constexpr int64_t M = 1000000;  // bits per second
constexpr int64_t ms = 1000;    // microseconds

// A sample of data sent from `fromMs` to `atMs` - rtt, confirmed at `atMs`.
PathSample Sample(int64_t atMs, int64_t rate, int64_t sendRate, int64_t rttMs, int64_t lost = 0,
                  int64_t delivered = 1000, bool appLimited = false) {
    PathSample s;
    s.at = atMs * ms;
    s.sentFrom = (atMs - rttMs - 200) * ms;
    s.sentAt = (atMs - rttMs) * ms;
    s.rate = rate;
    s.sendRate = sendRate;
    s.rtt = rttMs * ms;
    s.delivered = delivered;
    s.lost = lost;
    s.appLimited = appLimited;
    return s;
}

// A model on a path of `mbit` and `rttMs` past start-up, cruising from `atMs` on.
PathState Cruising(int64_t mbit, int64_t rttMs, int64_t* atMs) {
    PathState path;
    ResumePath(&path, 0);
    for (*atMs = 300; path.phase != PathPhase::Cruise; *atMs += 25) {
        const int64_t sent = std::min(PathRate(path), mbit * M * 5 / 4);
        TakePathSample(&path, Sample(*atMs, std::min(sent, mbit * M), sent, rttMs));
        EXPECT_LT(*atMs, 10000) << "never cruises";
        if (*atMs >= 10000) break;
    }
    return path;
}

}  // namespace

// The rate the sessions share is never 0 while data waits, whatever the model went through: a
// cycle that measured nothing, a sample that delivered nothing, losses of every packet.
TEST(PathModel, TheRateNeverFallsToNothing) {
    PathState path;
    ResumePath(&path, 0);
    EXPECT_GT(PathRate(path), 0) << "before any sample";
    int64_t at = 0;
    path = Cruising(1000, 50, &at);
    // Probes (time passing) whose cycles measure only held-back samples of nothing delivered.
    for (int i = 0; i < 200; ++i, at += 50) {
        PassTime(&path, at * ms);
        TakePathSample(&path, Sample(at, 0, 0, 50, 0, 0, true));
        ASSERT_GE(PathRate(path), 100000) << "phase " << static_cast<int>(path.phase);
    }
    // Every packet lost, nothing delivered, for seconds.
    for (int i = 0; i < 200; ++i, at += 50) {
        PassTime(&path, at * ms);
        TakePathSample(&path, Sample(at, 0, PathRate(path), 50, 1000, 0));
        ASSERT_GE(PathRate(path), 100000) << "phase " << static_cast<int>(path.phase);
    }
    EXPECT_GE(PoolRate(path), 100000);
    const SessionShares shares = ShareRates(PoolRate(path), 0, 16, 16);
    EXPECT_GE(shares.fresh, 8);
    EXPECT_GE(shares.tail, 8);
}

// The loss response at the path's rate: eight sessions losing beyond the draft's threshold on
// every sample of a round hold the rate to what the path delivered while they recover (packet
// conservation), and lower the model's bound once, as the round ends, to what the round
// delivered and no less than 0.7 of the rate (not on each lossy sample: 0.7 to the eighth would
// be 0.06); a loss within the threshold cuts nothing.
TEST(PathModel, LossAtThePathsRateCutsOnceARound) {
    struct Case {
        const char* what;
        int64_t deliveredMbit;  // of 1000 sent, each sample of the round
        int64_t lostPerThousand;
        int64_t rttMs;
        int64_t rateAfterMbit;  // the rate after the round's samples
        int64_t boundMbit;      // bw_lo once the round ended; 0: none
    } cases[] = {
        {"another flow took a little: what the round delivered", 950, 60, 80, 950, 950},
        {"the link fell to a quarter: what it delivered, the bound 0.7", 250, 750, 80, 250, 700},
        {"the link fell to a tenth", 100, 900, 80, 100, 700},
        {"2 % loss", 980, 20, 60, 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t at = 0;
        PathState path = Cruising(1000, 50, &at);
        const int64_t rate = MaxBw(path);
        for (int i = 0; i < 8; ++i, at += 25) {
            TakePathSample(&path, Sample(at, c.deliveredMbit * rate / 1000, rate, c.rttMs,
                                         c.lostPerThousand, 1000 - c.lostPerThousand));
        }
        EXPECT_EQ(path.phase, PathPhase::Cruise);
        EXPECT_NEAR(PathRate(path), c.rateAfterMbit * rate / 1000, rate / 50);
        // A sample of data sent since the round began ends it.
        at += c.rttMs + 200;
        TakePathSample(&path, Sample(at, c.deliveredMbit * rate / 1000, rate, c.rttMs,
                                     c.lostPerThousand, 1000 - c.lostPerThousand));
        if (c.boundMbit == 0)
            EXPECT_EQ(path.bwLo, kNoPathBound);
        else
            EXPECT_NEAR(path.bwLo, c.boundMbit * rate / 1000, rate / 100);
    }
}

// A model started from a saved path (1 Gbit/s, 50 ms) takes the samples of a case: until an
// acknowledgement shows a round trip like the saved one and the path delivering what was sent,
// it starts as a cold one would; then it sends twice what the path delivers, up to the saved
// rate, and once the saved rate is delivered, probes from it (5/4). A round trip unlike the
// saved one refuses the saved path (and start-up goes on as a cold one), and so do a loss and a
// queue (start-up ends, as a cold one's would).
TEST(PathModel, ASavedPathIsUsedOnlyOnceTheAcknowledgementsConfirmIt) {
    const SavedPath saved{1000 * M, 50 * ms};
    struct Step {
        int64_t rttMs;
        int64_t deliveredMbit;  // of what the model gave
        int64_t lost = 0;
    };
    enum Rate { kAsCold, kTwiceDelivered, kSaved, kProbe, kBelow };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        PathResume resume;
        Rate rate;
    } cases[] = {
        {"no round trip measured yet", {{0, 168}}, PathResume::Reconnoitre, kAsCold},
        {"a round trip like the saved one, what was sent delivered",
         {{50, 168}},
         PathResume::Climb,
         kTwiceDelivered},
        {"a round trip like the saved one, but less delivered than was sent (a slower link)",
         {{50, 100}},
         PathResume::Reconnoitre,
         kAsCold},
        {"longer by a quarter, the slack and an echo's wait",
         {{82, 168}},
         PathResume::Climb,
         kTwiceDelivered},
        {"longer by more", {{83, 168}}, PathResume::Refused, kAsCold},
        {"half as long", {{25, 168}}, PathResume::Refused, kAsCold},
        {"climbing, the path delivers what was sent",
         {{50, 168}, {50, 336}, {50, 672}},
         PathResume::Climb,
         kSaved},
        {"climbing, a round trip that rose", {{50, 168}, {200, 336}}, PathResume::Refused, kAsCold},
        {"climbing, a loss beyond the path's own",
         {{50, 168}, {50, 336, 100}},
         PathResume::Refused,
         kBelow},
        {"the saved rate delivered",
         {{50, 168}, {50, 336}, {50, 672}, {50, 990}},
         PathResume::None,
         kProbe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PathState resumed, cold;
        ASSERT_TRUE(ResumeSaved(&resumed, saved, kPoolStartRate));
        ResumePath(&resumed, 0);
        ResumePath(&cold, 0);
        int64_t at = 300, delivered = 0;
        for (const Step& step : c.steps) {
            const int64_t sent = PoolRate(resumed);
            delivered = std::min(sent, step.deliveredMbit * M);
            const PathSample sample =
                Sample(at, delivered, sent, step.rttMs, step.lost, 1000 - step.lost);
            TakePathSample(&resumed, sample);
            TakePathSample(&cold, sample);
            at += 250;
        }
        EXPECT_EQ(resumed.resume, c.resume);
        switch (c.rate) {
            case kAsCold:
                EXPECT_EQ(PoolRate(resumed), PoolRate(cold));
                break;
            case kTwiceDelivered:
                // (Within the window over the round trip, which rounds.)
                EXPECT_NEAR(PoolRate(resumed), 2 * delivered, delivered / 1000);
                break;
            case kSaved:
                EXPECT_EQ(PoolRate(resumed), saved.rate);
                break;
            case kProbe:
                EXPECT_EQ(resumed.phase, PathPhase::Up);
                // (The probe's gain less the pacing margin of 1 %.)
                EXPECT_EQ(PoolRate(resumed), delivered * 5 / 4 * 99 / 100);
                break;
            case kBelow:
                EXPECT_EQ(resumed.phase, PathPhase::Drain);
                break;
        }
        // What a later process may start from: the rate found, or nothing once it proved wrong.
        SavedPath kept;
        EXPECT_EQ(PathToKeep(resumed, &kept),
                  c.resume == PathResume::Refused || c.rate == kProbe || c.rate == kBelow);
        EXPECT_EQ(kept.rate, c.rate == kProbe ? delivered : c.rate == kBelow ? kept.rate : 0);
    }
}

namespace {

constexpr int kSeeds = 20;

// What a row must show on each seed besides the common properties.
struct Bounds {
    double used = 0.9;      // the link's use from two rounds after start-up (or its judging)
    double share = 0;       // beside a second pool: each pool's least share instead of the use
    int reachRounds = 0;    // after the link rose: at 9/10 of it within so many rounds
    double queueDrops = 1;  // at most this part of what was sent dropped by the queue
    double dropsAfterChange = 1;  // and of what was sent from the link's last change on
    bool judgeUnder = true;       // below 1/2 of the link at most two rounds
    int overRounds = 2;           // above 5/4 of the link at most so many rounds
    double startupEnd = 0;        // start-up ends at this part of the link at least (0: anywhere)
    double laterPeak = 0;  // a later transfer sends at most this many times the link (0: any)
};

struct Case {
    Row row;
    Bounds bounds;
};

// After the link fell, a loss is seen only once the queue it overflowed has carried the
// acknowledgement through: each round of the loss response lasts the queue's time at the new
// rate longer (the same holds for TCP's BBR).
int64_t FullQueueAfterFall(const Row& row) {
    int64_t mbit = row.mbit, most = 0;
    const int64_t queueMs = row.queueMs > 0 ? row.queueMs : row.rttMs;
    for (const LinkChange& c : row.changes) {
        if (c.mbit < mbit && !row.queueShrinks)
            most = std::max(most, queueMs * row.mbit / c.mbit);
        else if (c.mbit < mbit)
            most = std::max<int64_t>(most, c.rttMs);
        mbit = c.mbit;
    }
    return most * kMs;
}

// Repeats a row may cost, as part of what was delivered: the path's own loss and 2 %, and what
// cannot be avoided: the pool's start above a link slower than it, for a round; with one or two
// sessions, whose samples come a round apart, a queue shorter than the round trip, or a round
// trip longer than the acknowledgement period (start-up's window sees the queue its last step
// filled a period late), start-up's last step twice the link for a round beyond the queue; and
// each fall of the link for the two rounds, of the full queue, the rate may stand above the new
// one.
double RepeatsBound(const Row& row, int64_t round) {
    int lossPpm = row.lossPpm;
    double lost = static_cast<double>(std::max<int64_t>(kPoolStartRate - row.mbit * kMbit, 0)) *
                  static_cast<double>(round) / kSecond;
    const int64_t queueMs = row.queueMs > 0 ? row.queueMs : row.rttMs;
    if (row.sessions <= 2 || row.joinEveryMs > 0 || queueMs < row.rttMs ||
        row.rttMs > row.ackEveryMs) {
        lost += static_cast<double>(row.mbit * kMbit) *
                static_cast<double>(std::max<int64_t>(round - queueMs * kMs, 0)) / kSecond;
    }
    double delivered = 0;
    int64_t mbit = row.mbit, from = 0;
    for (const LinkChange& c : row.changes) {
        delivered += static_cast<double>(mbit * kMbit) * (c.atMs * kMs - from) / kSecond;
        lost += static_cast<double>(std::max<int64_t>(mbit - c.mbit, 0) * kMbit) * 2 *
                static_cast<double>(round + FullQueueAfterFall(row)) / kSecond;
        lossPpm = std::max(lossPpm, c.lossPpm);
        mbit = c.mbit;
        from = c.atMs * kMs;
    }
    // Another flow ahead of the queue takes its part of the link as a fall would; one that
    // leaves frees a rise, which the probe finds offering up to twice the rate, beyond the queue
    // for a round.
    if (row.otherFirst)
        lost +=
            static_cast<double>(row.otherMbit * kMbit) * 2 * static_cast<double>(round) / kSecond;
    if (row.otherMbit > 0 && row.otherToS < row.seconds)
        lost += static_cast<double>(row.mbit * kMbit) *
                static_cast<double>(std::max<int64_t>(round - queueMs * kMs, 0)) / kSecond;
    delivered += static_cast<double>(mbit * kMbit) * (row.seconds * kSecond - from) / kSecond;
    return lossPpm / 1e6 + 0.02 + lost / delivered;
}

// Each row on kSeeds seeds: the rate above 5/4 of what the link offers for at most two rounds
// (a round trip and an acknowledgement period each, and a tick of the pool; and the wait for the
// sessions' first acknowledgement after a change), below 1/2 of it for
// at most two once judged (except while a faster link is being found), the link used (or
// shared), repeats within RepeatsBound, and the row's own bounds. Prints each row's worst seed.
void CheckRows(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const Row& row = c.row;
        Figures worst;
        worst.used = worst.share = 1e9;
        double repeats = 0, drops = 0, startupLeftAt = 1e9;
        int64_t reach = 0;
        int failed = 0;
        for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
            const Figures f = Simulate(row, seed);
            // The sessions' first acknowledgement after a change comes up to a period over their
            // count later.
            const int64_t rounds2 = 2 * f.round + row.ackEveryMs * kMs / row.sessions;
            const int64_t overBound = c.bounds.overRounds * (f.round + FullQueueAfterFall(row)) +
                                      row.ackEveryMs * kMs / row.sessions;
            std::string faults;
            const auto check = [&faults](bool holds, const std::string& what) {
                if (!holds) faults += what + "; ";
            };
            check(f.leftStartup, "never left start-up");
            check(f.longestOver <= overBound,
                  "above 5/4 of the link for " + std::to_string(f.longestOver / kMs) + " ms");
            check(!c.bounds.judgeUnder || f.longestUnder <= rounds2,
                  "below 1/2 of it for " + std::to_string(f.longestUnder / kMs) + " ms");
            check(f.repeats <= RepeatsBound(row, f.round), "repeats " + std::to_string(f.repeats));
            if (c.bounds.share > 0) {
                check(f.share >= c.bounds.share, "share " + std::to_string(f.share));
            } else {
                check(f.used >= c.bounds.used, "used " + std::to_string(f.used));
            }
            if (c.bounds.reachRounds > 0) {
                check(f.reachAfterRise >= 0 && f.reachAfterRise <= c.bounds.reachRounds * f.round,
                      "reached a rise in " + std::to_string(f.reachAfterRise / kMs) + " ms");
            }
            check(f.startupLeftAt >= c.bounds.startupEnd,
                  "start-up ended at " + std::to_string(f.startupLeftAt) + " of the link");
            check(c.bounds.laterPeak == 0 || f.laterPeak <= c.bounds.laterPeak,
                  "a later transfer at " + std::to_string(f.laterPeak) + " of the link");
            check(f.queueDrops <= c.bounds.queueDrops,
                  "queue drops " + std::to_string(f.queueDrops));
            check(f.dropsAfterChange <= c.bounds.dropsAfterChange,
                  "queue drops after the change " + std::to_string(f.dropsAfterChange));
            if (!faults.empty() && ++failed <= 2) {
                ADD_FAILURE() << row.what << ", seed " << seed << ": " << faults
                              << "the rate every 100 ms (Mbit/s, phase): " << f.trace;
            }
            worst.longestOver = std::max(worst.longestOver, f.longestOver);
            worst.longestUnder = std::max(worst.longestUnder, f.longestUnder);
            worst.used = std::min(worst.used, f.used);
            worst.share = std::min(worst.share, f.share);
            repeats = std::max(repeats, f.repeats);
            drops = std::max(drops, f.queueDrops);
            startupLeftAt = std::min(startupLeftAt, f.startupLeftAt);
            reach = std::max(reach, f.reachAfterRise);
            worst.round = f.round;
        }
        std::printf(
            "%-60.60s %2d of %d failed; worst: over %4lld under %4lld ms (round %3lld), used "
            "%.3f, share %.3f, repeats %.4f, queue drops %.4f, start-up ended at %.2f, rise "
            "reached in %lld ms\n",
            row.what.c_str(), failed, kSeeds, static_cast<long long>(worst.longestOver / kMs),
            static_cast<long long>(worst.longestUnder / kMs),
            static_cast<long long>(worst.round / kMs), worst.used, worst.share, repeats, drops,
            startupLeftAt, static_cast<long long>(reach / kMs));
    }
}

}  // namespace

// Links that hold still, as the model met them before, and what shares them.
TEST(RatePool, OnSteadyLinksTheRateFollowsWhatThePathTakes) {
    CheckRows({
        {Row("A: 1 Gbit/s, 50 ms", 1000, 50), {}},
        // (On a lossy link the queue drops no more than 0.5 % of what was sent: start-up's end
        // and the probes do not overflow it every time.)
        {Row("B: A with 1% loss", 1000, 50).Loss(10000), {0.9, 0, 0, 0.005}},
        {Row("C: A with 3% loss", 1000, 50).Loss(30000), {0.9, 0, 0, 0.005}},
        {Row("J: A whose delay moves by up to 10 ms either way", 1000, 50).Jitter(10), {}},
        {Row("10 Mbit/s, 50 ms", 10, 50).Seconds(40), {}},
        // (Its start sends above the link: start-up's rate is measured from what the start
        // delivered amid its losses, and found by the probe that soon follows.)
        {Row("100 Mbit/s, 1 ms", 100, 1).Sessions(4), {0.88}},
        {Row("10 Gbit/s, 10 ms, sixteen sessions", 10000, 10).Sessions(16), {}},
        {Row("1 Gbit/s, 300 ms", 1000, 300).Seconds(20), {}},
        {Row("A, acknowledged every round trip", 1000, 50).AckEvery(0), {}},
        {Row("10 Gbit/s, 1 ms, acknowledged every 10 ms (a receiver starting)", 10000, 1)
             .AckEvery(10)
             .Sessions(16),
         {}},
        {Row("loopback: 10 Gbit/s, 1 ms", 10000, 1), {}},
        {Row("one session on A", 1000, 50).Sessions(1), {}},
        {Row("two sessions on A", 1000, 50).Sessions(2), {}},
    });
}

TEST(RatePool, BesideOtherTrafficThePoolTakesItsShare) {
    CheckRows({
        // (Beside another pool, half the link is a fair share: below half is not judged.)
        {Row("a second pool from 3 s on", 1000, 50).Seconds(30).OtherPool(3),
         {0.9, 0.08, 0, 1, false}},
        {Row("another flow takes half the link from 4 s on, ahead of the queue", 1000, 50)
             .Seconds(12)
             .Other(500, 4, 100, true),
         {}},
        {Row("a flow that took half the link leaves at 4 s", 1000, 50)
             .Seconds(12)
             .Other(500, 0, 4)
             .JudgeFrom(7),
         {}},
        {Row("another flow takes half the link in start-up, the queue holds 5 ms", 1000, 50)
             .Other(500, 0, 100)
             .Queue(5),
         {}},
        {Row("rounds a round trip apart, confirmations every 200 ms (10 ms, sixteen sessions)",
             1000, 10)
             .Sessions(16),
         {}},
        {Row("confirmations held 500 ms in start-up, then all at once", 1000, 50).Stall(700, 500),
         {}},
        {Row("confirmations held 500 ms while cruising", 1000, 50).Stall(5000, 500), {}},
        {Row("the sessions join one by one, a second apart", 1000, 50)
             .Sessions(4)
             .Seconds(12)
             .JoinEvery(1000),
         {}},
    });
}

namespace {

// A link of 1 Gbit/s, 50 ms (its queue a round trip of its rate, which keeps its size unless a
// row says), changed at 4 s as a row says, with `n` sessions. The link's use is judged from 2 s
// after the change; a queue kept while the link fell to a tenth holds ten round trips of the new
// rate, which the rate, bound by what the path holds, stands below half the link to empty.
std::vector<Case> Changes(int n) {
    const std::string of = ", " + std::to_string(n) + " session" + (n > 1 ? "s" : "");
    // (One or two sessions sample the path once or twice a period: after a fall some of their
    // samples read the rate they were lowered to meanwhile, and the rate stands below the link
    // until the next probe.)
    Bounds afterChange;
    afterChange.used = n == 1 ? 0.8 : n == 2 ? 0.85 : 0.9;
    Bounds aQueueToEmpty = afterChange;
    aQueueToEmpty.judgeUnder = false;
    // (A rise is found by the next probe, two to three seconds after the last, which finds a
    // link ten times as fast within a few rounds: sixteen rounds, as many sessions as there are.)
    Bounds afterRise = afterChange;
    afterRise.reachRounds = 16;
    if (n == 1) afterRise.used = 0.75;
    std::vector<Case> cases = {
        {Row("the link falls to 1/2" + of, 1000, 50)
             .Sessions(n)
             .Change(4000, 500, 50, 0)
             .JudgeFrom(6),
         afterChange},
        {Row("the link falls to 1/4" + of, 1000, 50)
             .Sessions(n)
             .Change(4000, 250, 50, 0)
             .JudgeFrom(6),
         afterChange},
        {Row("the link falls to 1/10, its queue keeping its size" + of, 1000, 50)
             .Sessions(n)
             .Change(4000, 100, 50, 0)
             .JudgeFrom(6),
         aQueueToEmpty},
        {Row("the link falls to 1/10, its queue a round trip of the new rate" + of, 1000, 50)
             .Sessions(n)
             .Change(4000, 100, 50, 0)
             .QueueShrinks()
             .JudgeFrom(6),
         afterChange},
        // (The least round trip holds ten seconds: the use is judged once it was learnt anew.)
        {Row("the round trip doubles (the queue holds the new one)" + of, 1000, 50)
             .Sessions(n)
             .Seconds(18)
             .Queue(100)
             .Change(4000, 1000, 100, 0)
             .JudgeFrom(15),
         afterChange},
        {Row("3 % loss appears" + of, 1000, 50)
             .Sessions(n)
             .Change(4000, 1000, 50, 30000)
             .JudgeFrom(6),
         afterChange},
        {Row("the link falls to 1/10 at 3 s and rises again at 6 s" + of, 1000, 50)
             .Sessions(n)
             .Seconds(12)
             .Change(3000, 100, 50, 0)
             .Change(6000, 1000, 50, 0)
             .QueueShrinks()
             .JudgeFrom(9),
         afterRise},
    };
    return cases;
}

}  // namespace

TEST(RatePool, AfterALinkChangesOneSessionFollowsIt) {
    CheckRows(Changes(1));
}

TEST(RatePool, AfterALinkChangesTwoSessionsFollowIt) {
    CheckRows(Changes(2));
}

TEST(RatePool, AfterALinkChangesEightSessionsFollowIt) {
    CheckRows(Changes(8));
}

// The faults of the model before this one, each a row that failed on it. A later transfer
// stands above 5/4 of the link for a round at most, and never 3/10 above it (a probe's 5/4 of a
// rate measured a little above the link).
TEST(RatePool, TheFaultsOfTheModelBeforeStayMended) {
    Bounds aVaryingDelay;
    aVaryingDelay.startupEnd = 0.8;
    Bounds aSecondTransfer;
    aSecondTransfer.overRounds = 1;
    aSecondTransfer.laterPeak = 1.3;
    // (A download's server follows the shares its client reports a report later: after a rise
    // the probe still finds the faster link, and what the senders send late overflows the queue
    // by no more than 1 % of what they send from then on.)
    Bounds aLateRise;
    aLateRise.dropsAfterChange = 0.01;
    CheckRows({
        {Row("eight sessions, the link falls to 1/5: every lossy sample halved the rate", 1000, 50)
             .Change(4000, 200, 50, 0),
         {}},
        {Row("sixteen sessions joining while the link falls to 1/10", 1000, 50)
             .Sessions(16)
             .JoinEvery(300)
             .Change(2000, 100, 50, 0)
             .QueueShrinks(),
         {}},
        {Row("a second transfer after a short first that ended in start-up", 1000, 50)
             .FirstTransfer(12000, 1000),
         aSecondTransfer},
        {Row("a second transfer after a short first, one session", 1000, 50)
             .Sessions(1)
             .FirstTransfer(40000, 1000),
         aSecondTransfer},
        {Row("a kept path of 1 Gbit/s on a 20 Mbit/s link of the same round trip", 20, 50)
             .Seconds(20)
             .Saved({1000 * kMbit, 50 * kMs}),
         {}},
        {Row("a kept path of 1 Tbit/s on A", 1000, 50).Saved({1000000 * kMbit, 50 * kMs}), {}},
        {Row("J with 1% loss: start-up's end on a varying least round trip", 1000, 50)
             .Jitter(10)
             .Loss(10000),
         aVaryingDelay},
        {Row("the delay moves by up to 20 ms either way", 1000, 50).Jitter(20), aVaryingDelay},
        {Row("the link rises from 100 Mbit/s to 1 Gbit/s, the senders a report late", 100, 50)
             .Seconds(12)
             .SharesLate()
             .Change(4000, 1000, 50, 0)
             .QueueShrinks()
             .JudgeFrom(9),
         aLateRise},
    });
}

// A pool that starts from a path an earlier process kept (1 Gbit/s, 50 ms unless the case says)
// on a link that is that path or has changed since: the kept path is used only once the first
// acknowledgements show its round trip and the path delivering what was sent, then climbs at
// twice what the path delivers up to the kept rate (no more than twice a slower link's); a round
// trip unlike the kept one refuses it. On 20 seeds: whether it was used and refused, the most
// sent while climbing, the rate above 5/4 of the link no longer than start-up's last step (below),
// the link used, and what is kept at the end: the new link's rate and round trip.
TEST(RatePool, AStartFromAKeptPathClimbsWithinTwiceTheLink) {
    const SavedPath gigabit{1000 * kMbit, 50 * kMs};
    struct Case {
        const char* what;
        int64_t mbit;
        int rttMs;
        int lossPpm;
        int resumed;  // 1: used, 0: not, -1: either
        bool refused;
    } cases[] = {
        {"the same path", 1000, 50, 0, 1, false},
        // (Used unless start-up's climb from the pool's start lost before an acknowledgement
        // measured the path.)
        {"a slower link", 300, 50, 0, -1, true},
        {"a link at 7/10 of the kept rate", 700, 50, 0, 1, true},
        {"a link slower than the start", 100, 50, 0, 0, true},
        {"a round trip three times as long", 1000, 150, 0, 0, true},
        {"a round trip a fifth as long", 1000, 10, 0, 0, true},
        {"the same path with 1% loss", 1000, 50, 10000, 1, false},
    };
    for (const Case& c : cases) {
        Row row(c.what, c.mbit, c.rttMs);
        row.Loss(c.lossPpm).Saved(gigabit);
        double firstSecond = 0, cold = 0;
        for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
            const Figures f = Simulate(row, seed);
            Row coldRow = row;
            coldRow.Saved({});
            cold += Simulate(coldRow, seed).firstSecond / kSeeds;
            firstSecond += f.firstSecond / kSeeds;
            SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed) +
                         ", the rate every 100 ms (Mbit/s, phase): " + f.trace);
            if (c.resumed >= 0) EXPECT_EQ(f.resumed, c.resumed == 1);
            EXPECT_EQ(f.refused, c.refused);
            EXPECT_LE(f.climbPeak, 2.02);
            // (A start as from cold stands above the link until its last step's loss is seen: a
            // round, and the period the pool asks for while it starts up, a round trip.)
            EXPECT_LE(f.longestOver,
                      f.round + row.rttMs * kMs + row.ackEveryMs * kMs / row.sessions);
            EXPECT_GE(f.used, 0.9);
            EXPECT_NEAR(f.kept.rate, c.mbit * kMbit, c.mbit * kMbit / 10);
            EXPECT_GE(f.kept.minRtt, c.rttMs * kMs);
            EXPECT_LE(f.kept.minRtt, c.rttMs * kMs + 15 * kMs);
        }
        std::printf("%-40s first second %.3f of the link (cold %.3f)\n", c.what, firstSecond, cold);
    }
}
