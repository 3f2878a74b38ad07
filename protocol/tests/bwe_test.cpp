/*
 * Checks the bandwidth estimator against exact expected numbers. The main test walks a table: each
 * row loads a prepared state into a new estimator, pushes samples with one estimation step after
 * each, and compares the resulting fields, so a moved threshold or a changed rounding fails a row.
 * Time is given by the samples' own stamps, so nothing here sleeps. Smaller tests cover the
 * bounded sample history, the upper limit of the estimate, the making of a sample from packet
 * counts, and the sort order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "v2_backend/bwe.h"

namespace {

// Ends the estimator through BweDestroy, also when a failed ASSERT leaves the test early.
struct BweDeleter {
    void operator()(Bwe* b) const { BweDestroy(b); }
};
using Estimator = std::unique_ptr<Bwe, BweDeleter>;

StatSample S(uint32_t time, int64_t send, int64_t recv, int32_t loss) {
    return StatSample{time, send, recv, loss, 0};
}

// The estimator fields a step reads and writes.
struct Snapshot {
    int32_t state;
    int64_t ebw;
    int32_t step;
    int32_t balancePeriod;
    int64_t balancedEbw;
    int32_t balancedLr;
    uint32_t tuneTime;
    uint32_t balanceTime;
    bool saturated;
};

// Filled by position, so the order must follow the declaration of Snapshot; two swapped fields of
// the same type would still compile and compare the wrong values.
Snapshot snapshot(const Bwe& b) {
    return {b.state,      b.ebw,      b.step,        b.balancePeriod, b.balancedEbw,
            b.balancedLr, b.tuneTime, b.balanceTime, b.saturated};
}

// Sets only the fields of Snapshot. The sample history, its count and the largest rate stay as
// BweCreate left them, so a restored estimator has no samples yet.
void restore(Bwe* b, const Snapshot& s) {
    b->state = s.state;
    b->ebw = s.ebw;
    b->step = s.step;
    b->balancePeriod = s.balancePeriod;
    b->balancedEbw = s.balancedEbw;
    b->balancedLr = s.balancedLr;
    b->tuneTime = s.tuneTime;
    b->balanceTime = s.balanceTime;
    b->saturated = s.saturated;
}

constexpr Snapshot kNew = {StateConverging, 0, 0, 10000, 0, 0, 0, 0, false};
// Tuning since 10000 ms at 1,000,000 B/s, in the given sub-state.
constexpr Snapshot tuning(int32_t step, int64_t ebw = 1000000) {
    // With tuneTime at 10000 and a wait of 3000 ms, a sample at 12999 must change nothing and one
    // at 13000 must act.
    return {StateTuning, ebw, step, 10000, 0, 0, 10000, 0, false};
}
// Balanced at 1,000,000 B/s and 20 per mille since 10000 ms, in the given sub-state.
constexpr Snapshot balancing(int32_t step) {
    // balanceTime and balancePeriod are both 10000, so a sample at 19999 is still too early and
    // one at 20000 acts.
    return {StateBalancing, 1000000, step, 10000, 1000000, 20, 0, 10000, false};
}

struct Row {
    const char* what;
    Snapshot before;
    std::vector<StatSample> samples;  // pushed one by one, each followed by one step
    // The rows write the state here as a number: 0 converging, 1 tuning, 2 balancing.
    Snapshot after;
};

}  // namespace

TEST(Bwe, StateTransitions) {
    // A step with this sample alone leaves a tuning or balancing estimator as it was: the two rows
    // that wait end where they began.
    const StatSample early = S(9000, 1000000, 1000000, 0);  // only makes the count above 1
    // Many rows sit right at a threshold. A first sample received at 1,000,000 B/s gives twice
    // that at loss 0, 1.5 times at 50, 1.25 times at 51 and 600, and the rate itself at 601, which
    // also sets saturated. For the marginal loss, 1,000,000 more sent but only 100,000 more
    // received means 900 per mille of the increase was lost, over 500. In balancing, a fifth above
    // 20 is 24, so 25 counts as risen, yet only 51 also passes the limit of 50.
    const Row rows[] = {
        // Converging: the first sample sets the estimate from its loss.
        {"first, loss 0",
         kNew,
         {S(1000, 1000000, 1000000, 0)},
         {0, 2000000, 0, 10000, 0, 0, 0, 0, false}},
        {"first, loss 50",
         kNew,
         {S(1000, 1052631, 1000000, 50)},
         {0, 1500000, 0, 10000, 0, 0, 0, 0, false}},
        {"first, loss 51",
         kNew,
         {S(1000, 1053740, 1000000, 51)},
         {0, 1250000, 0, 10000, 0, 0, 0, 0, false}},
        {"first, loss 600",
         kNew,
         {S(1000, 2500000, 1000000, 600)},
         {0, 1250000, 0, 10000, 0, 0, 0, 0, false}},
        {"first, loss 601",
         kNew,
         {S(1000, 2506265, 1000000, 601)},
         {0, 1000000, 0, 10000, 0, 0, 0, 0, true}},
        {"doubles while the sender keeps up",
         kNew,
         {S(1000, 1000000, 1000000, 0), S(2000, 2000000, 2000000, 0), S(3000, 4000000, 4000000, 0)},
         {0, 8000000, 0, 10000, 0, 0, 0, 0, false}},
        {"marginal loss over 500 finds the ceiling",
         kNew,
         {S(1000, 1000000, 1000000, 0), S(2000, 2000000, 1100000, 450)},
         {0, 1100000, 0, 10000, 0, 0, 0, 0, true}},
        {"saturated: lowest send rate within 110 % goes tuning",
         kNew,
         {S(1000, 2506265, 1000000, 601), S(2000, 1100000, 1000000, 100)},
         {1, 1100000, 0, 10000, 0, 0, 2000, 0, true}},
        {"saturated: lowest send rate above 110 % keeps converging",
         kNew,
         {S(1000, 2506265, 1000000, 601), S(2000, 1200000, 1000000, 100)},
         {0, 1000000, 0, 10000, 0, 0, 0, 0, true}},
        {"sender cannot follow: balancing",
         kNew,
         {S(1000, 1000000, 1000000, 0), S(2000, 1000000, 1000000, 0)},
         {2, 1000000, 0, 10000, 1000000, 0, 2000, 2000, false}},
        // Tuning acts once 3000 ms have passed.
        {"tuning waits", tuning(0), {early, S(12999, 1000000, 1000000, 0)}, tuning(0)},
        {"tuning up 1",
         tuning(0),
         {early, S(13000, 1000000, 1000000, 0)},
         {1, 1100000, 1, 10000, 0, 0, 13000, 0, false}},
        {"tuning down",
         tuning(0),
         {early, S(13000, 1000000, 900000, 4)},
         {1, 900000, 2, 10000, 0, 0, 13000, 0, false}},
        {"stop tuning 1 with loss",
         tuning(2),
         {early, S(13000, 1000000, 900000, 60)},
         {2, 1060000, 0, 10000, 1060000, 60, 13000, 13000, false}},
        {"stop tuning 1, back off 32000",
         tuning(2, 6400000),
         {early, S(13000, 1000000, 900000, 10)},
         {2, 6368000, 0, 10000, 6368000, 10, 13000, 13000, false}},
        {"stop tuning 1, back off 128000",
         tuning(2, 6400050),
         {early, S(13000, 1000000, 900000, 10)},
         {2, 6272050, 0, 10000, 6272050, 10, 13000, 13000, false}},
        {"stop tuning 1, no back-off",
         tuning(2, 64000),
         {early, S(13000, 1000000, 900000, 10)},
         {2, 64000, 0, 10000, 64000, 10, 13000, 13000, false}},
        {"stop tuning 2",
         tuning(1),
         {early, S(13000, 1000000, 900000, 4)},
         {2, 900000, 0, 10000, 900000, 3, 13000, 13000, false}},
        {"sender stops following",
         tuning(1),
         {early, S(13000, 800000, 790000, 0)},
         {2, 790000, 0, 10000, 790000, 3, 13000, 13000, false}},
        {"tuning up 2",
         tuning(1),
         {early, S(13000, 900000, 900000, 0)},
         {1, 1100000, 1, 10000, 0, 0, 13000, 0, false}},
        // Balancing acts once balancePeriod has passed.
        {"balancing waits", balancing(0), {early, S(19999, 1000000, 500000, 700)}, balancing(0)},
        {"loss above 600 backs off",
         balancing(0),
         {early, S(20000, 1000000, 500000, 601)},
         {2, 500000, 2, 20000, 1000000, 20, 0, 20000, false}},
        {"loss risen by a fifth and above 50 backs off",
         balancing(0),
         {early, S(20000, 1000000, 800000, 51)},
         {2, 800000, 2, 20000, 1000000, 20, 0, 20000, false}},
        {"loss risen but not above 50 holds",
         balancing(0),
         {early, S(20000, 1000000, 800000, 25)},
         {2, 1000000, 0, 10000, 1000000, 20, 0, 20000, false}},
        {"low loss probes up",
         balancing(0),
         {early, S(20000, 1000000, 1000000, 2)},
         {2, 1100000, 1, 3000, 1000000, 20, 0, 20000, false}},
        {"backed off: low loss returns to the balance",
         balancing(2),
         {early, S(20000, 1000000, 800000, 2)},
         {2, 1000000, 0, 10000, 1000000, 20, 0, 20000, false}},
        {"backed off: loss still high holds",
         balancing(2),
         {early, S(20000, 1000000, 800000, 30)},
         {2, 1000000, 2, 10000, 1000000, 20, 0, 20000, false}},
        {"probe ends on loss",
         balancing(1),
         {early, S(20000, 7000000, 6900000, 4)},
         {2, 6872000, 0, 300000, 6872000, 20, 0, 20000, false}},
        {"probe ends when nothing was sent",
         balancing(1),
         {early, S(20000, 0, 0, 0)},
         {2, 0, 0, 300000, 1000000, 20, 0, 20000, false}},
        {"probe goes on",
         balancing(1),
         {early, S(20000, 1000000, 1000000, 0)},
         {2, 1100000, 1, 10000, 1000000, 20, 0, 20000, false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Estimator bwe(BweCreate());
        ASSERT_NE(nullptr, bwe);
        restore(bwe.get(), row.before);
        // One step per sample matters: the doubling row needs three steps to pass from 2,000,000
        // through 4,000,000 to 8,000,000.
        for (const auto& sample : row.samples) {
            ASSERT_EQ(0, PushStatSample(bwe.get(), &sample));
            ASSERT_EQ(0, EstimateBandwidth(bwe.get()));
        }
        const Snapshot got = snapshot(*bwe);
        const Snapshot& want = row.after;
        EXPECT_EQ(want.state, got.state);
        EXPECT_EQ(want.ebw, got.ebw);
        EXPECT_EQ(want.step, got.step);
        EXPECT_EQ(want.balancePeriod, got.balancePeriod);
        EXPECT_EQ(want.balancedEbw, got.balancedEbw);
        EXPECT_EQ(want.balancedLr, got.balancedLr);
        EXPECT_EQ(want.tuneTime, got.tuneTime);
        EXPECT_EQ(want.balanceTime, got.balanceTime);
        EXPECT_EQ(want.saturated, got.saturated);
    }
}

// Pushes one sample more than the history holds. The oldest leaves and index 0 is then the oldest
// one kept, while the largest receive rate outlives the sample it came from.
TEST(Bwe, KeepsTheLast64SamplesAndTheLargestRateEver) {
    Estimator bwe(BweCreate());
    for (uint32_t i = 0; i < 65; i++) {
        StatSample s = S(i, 0, i == 0 ? 9000000 : i, 0);
        PushStatSample(bwe.get(), &s);
    }
    EXPECT_EQ(64, bwe->count);
    EXPECT_EQ(1u, bwe->samples[0].time);  // the first sample was dropped
    EXPECT_EQ(64u, bwe->samples[63].time);
    EXPECT_EQ(9000000, bwe->maxRxr);
    EXPECT_EQ(0, EstimateBandwidth(bwe.get()));
}

TEST(Bwe, EstimateStopsAtTheLimitInsteadOfWrapping) {
    // A sender that never reports a send rate never stops the doubling.
    Estimator bwe(BweCreate());
    // The first step gives 2,000,000, and doubling that 43 times would pass the largest int64_t,
    // so 100 rounds reach the limit and then have to stay there.
    for (uint32_t i = 0; i < 100; i++) {
        StatSample s = S(i * 1000, 0, 1000000, 0);
        PushStatSample(bwe.get(), &s);
        EstimateBandwidth(bwe.get());
        ASSERT_GT(bwe->ebw, 0) << i;
    }
    EXPECT_EQ(std::numeric_limits<int64_t>::max(), bwe->ebw);
}

TEST(Bwe, SamplesOfAWindow) {
    // lossratio is the lost packets per mille of lost plus received. The send rate is the receive
    // rate scaled up by the share that arrived: 1 lost and 9 received give 100, and 1000000 * 1000
    // / 900 = 1111111. At a loss of 1000 that divisor would be 0; the 5000000 expected for 5000 is
    // the result with 1 in its place.
    struct Case {
        int64_t recv, lost, received;
        int32_t lossratio;
        int64_t sendrate;
    };
    const Case cases[] = {
        {1000000, 0, 0, 0, 1000000},  // no packets counted
        {1000000, 1, 9, 100, 1111111}, {1000000, 999, 1, 999, 1000000000},
        {0, 10, 0, 1000, 0},  // everything lost: no division by zero
        {5000, 10, 0, 1000, 5000000},
    };
    for (const auto& c : cases) {
        const StatSample s = MakeStatSample(77, c.recv, c.lost, c.received, 5);
        EXPECT_EQ(77u, s.time);
        EXPECT_EQ(c.lossratio, s.lossratio) << c.lost;
        EXPECT_EQ(c.sendrate, s.sendrate) << c.lost;
        EXPECT_EQ(5u, s.sbr);
    }
}

TEST(StatSampleSort, LargestFirstWithTheTieOrderOfItsPartition) {
    // Send rates 5, 3, 5, 3 with times 1 to 4: ties come out as 3, 1 and 4, 2.
    StatSample s[4] = {S(1, 5, 0, 0), S(2, 3, 0, 0), S(3, 5, 0, 0), S(4, 3, 0, 0)};
    // A stable sort would give the times 1, 3, 2, 4. The order expected here differs, so putting a
    // stable sort in its place breaks this test.
    StatSampleSort(s, 4, SSCompareSendrate);
    const uint32_t order[4] = {3, 1, 4, 2};
    for (int i = 0; i < 4; i++) EXPECT_EQ(order[i], s[i].time) << i;

    StatSample l[5] = {S(1, 0, 0, 7), S(2, 0, 0, 1000), S(3, 0, 0, 0), S(4, 0, 0, 7),
                       S(5, 0, 0, 3)};
    StatSampleSort(l, 5, SSCompareLossratio);
    // The two samples with loss 7 may come out in either order; only the falling values and both
    // ends are fixed, loss 1000 at time 2 and loss 0 at time 3.
    for (int i = 1; i < 5; i++) EXPECT_GE(l[i - 1].lossratio, l[i].lossratio);
    EXPECT_EQ(2u, l[0].time);
    EXPECT_EQ(3u, l[4].time);
    StatSampleSort(l, 0, SSCompareLossratio);  // nothing to sort
}
