// The rate the sessions to one server share: how it is shared out, its model window by
// window, and the model on a simulated link.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "engine/RateShare.h"

using namespace Norix;

namespace {

// Rates throughout are in bits per second, so 900 * M reads as 900 Mbit/s. A window lasts 0.2 s,
// which makes the bits it carries a fifth of its rate.
constexpr int64_t M = 1000000;
// Start rate of one session. Pool starts are written as multiples of it, 4 * S for four sessions,
// so those expectations follow the constant when it changes. Other rows mix it with fixed rates,
// such as 42 and 295 Mbit/s, whose place below or above the start matters, so a new value can
// change what those rows exercise.
constexpr int64_t S = kProtocolStartRate;

// A model in `mode` at `rate` whose delivery rate is `estimate`, whose last window sent
// the rate and had it confirmed, on a path of 50 ms; `change` adjusts it further.
SharedRate Model(RateMode mode, int64_t rate, int64_t estimate,
                 const std::function<void(SharedRate*)>& change = nullptr) {
    // What is not assigned below keeps the default state: no holds, no flat windows or rounds, no
    // queue seen, no probes taken. A row therefore names just the state its rule depends on.
    SharedRate model;
    model.mode = mode;
    model.rate = rate;
    // One delivery sample stands for the whole history, and next points past it, so Estimate gives
    // exactly this value until a window adds a higher one or a cut lowers it.
    model.delivered[0] = estimate;
    model.next = 1;
    // Both growth baselines equal the estimate, so by default nothing has grown and no probe has
    // been taken. Rows that need growth lower a baseline: 1000M counts as a probe taken from 900M,
    // but not from 960M.
    model.grownTo = model.probedFrom = estimate;
    // Two limits follow from 50 ms: the start-up rows treat a round trip above 62.5 ms, a quarter
    // up, as a sign of a queue, while the other modes wait for 75 ms. A row at 74 ms lies between
    // the two on purpose.
    model.minRtt = 50;
    // The window before used its full allowance. Rows about sessions held back or a rate that has
    // just changed override sent1, since growth is limited by what was sent of late.
    model.sent1 = model.allowed1 = rate;
    // A window's delivery sample is the mean of what this window and the one before confirmed:
    // with moved1 at 200M and 300M confirmed now it is 250M. Starting at the estimate keeps a
    // steady window from moving it.
    model.moved1 = estimate;
    // Phase 3 lies in the plain stretch of the probe cycle, so an uneventful window leads to phase
    // 4. Phase 0 sends at 5/4 of the estimate, phase 1 at 3/4, and the phases from 2 to 7 at the
    // estimate itself.
    if (mode == RateMode::ProbeBw) model.phase = 3;
    // Applied last, so that a row can override any value set above, the phase included. An empty
    // std::function tests false, which lets rows without changes leave the argument out.
    if (change) change(&model);
    return model;
}

}  // namespace

// A session's share is the smaller of the measured rate and the cap, divided by the sessions,
// where zero means absent for either. 1 Gbit/s over 16 sessions gives 62.5 Mbit/s each; with a cap
// of 800 Mbit/s it gives 50.
TEST(RateShare, SessionsShareOneRateAndCap) {
    constexpr int64_t G = 1000000000;
    struct {
        int64_t rate;
        uint64_t cap;
        int sessions;
        // The option is a 32-bit signed value, so a result is clamped at both ends: 5 over 16
        // sessions divides to 0 and becomes 8, and 3 Gbit/s for one session exceeds 2147483647 and
        // becomes INT32_MAX.
        int32_t share;  // option 0; 0: not set
    } cases[] = {
        // No window measured: only a cap is shared (the pool starts its sessions itself).
        {0, 0, 16, 0},
        {0, 1000000000, 16, 62500000},
        {0, 5, 16, 8},  // never below what option 0 takes
        {G, 0, 16, 62500000},
        {G, 800000000, 16, 50000000},  // the cap over all of them
        {G, 0, 0, 1000000000},         // no sessions counts as one
        {3 * G, 0, 1, INT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + ", cap " + std::to_string(c.cap) + ", " +
                     std::to_string(c.sessions) + " sessions");
        SharedRate shared;
        shared.rate = c.rate;
        EXPECT_EQ(ShareRate(shared, c.cap, c.sessions), c.share);
    }
}

// A tail weighs an eighth of an equal share and the fresh sessions divide the remainder. With
// 1100M, 8 fresh and 8 tails, the equal share is 68.75M, a tail gets 8.59375M, and the fresh ones
// get (1100M - 68.75M) / 8 = 128.90625M each.
TEST(RateShare, TailsRepeatingWhatIsNotConfirmedLeaveTheirShareToFreshSessions) {
    SharedRate atRate;
    atRate.rate = 1100000000;
    struct {
        const char* what;
        SharedRate shared;
        uint64_t cap;
        int fresh, tails;
        // Given as fresh, then tail. Both are checked even where a row has no session of that
        // kind, and then both hold the equal share. Fractions are cut off: (1100M - 8.59375M) / 15
        // gives 72760416.
        SessionShares shares;  // options 0; 0: not set
    } cases[] = {
        {"no tails: equal shares", atRate, 0, 16, 0, {68750000, 68750000}},
        {"only tails: nothing else could use the link", atRate, 0, 0, 16, {68750000, 68750000}},
        {"a tail gets an eighth of a share", atRate, 0, 8, 8, {128906250, 8593750}},
        {"the sum stays the rate", atRate, 0, 15, 1, {72760416, 8593750}},
        {"and under the cap", atRate, 800000000, 12, 4, {64583333, 6250000}},
        {"nothing measured and no cap: nothing set", SharedRate{}, 0, 8, 8, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SessionShares shares = ShareRates(c.shared, c.cap, c.fresh, c.tails);
        EXPECT_EQ(shares.fresh, c.shares.fresh);
        EXPECT_EQ(shares.tail, c.shares.tail);
    }
}

// The model window by window (a window is one acknowledgement period, 200 ms), and round by
// round in start-up: each rule is a row. The paths have a least round trip of 50 ms: a
// window whose round trip is above 75 ms shows a queue filling.
TEST(RateShare, RateFollowsWhatTheLinkTakes) {
    using Mode = RateMode;
    // This is about ln 2 / 2. The expectation drain * M holds just where the estimate is 1000M;
    // other rows spell the product out, such as 0.347 * 900M = 312300000.
    const int64_t drain = 347;  // per mille of the estimate
    struct {
        const char* what;
        // The state before the step. The window that follows may carry three more values: its
        // length in microseconds, whether it is a round rather than a whole window, and the bits
        // the sessions still have left to send.
        SharedRate shared;
        // sent, allowed, confirmed, lost, arrived (packets of new reports), measured, rtt
        RateWindow window;
        // What one NextSharedRate call must give. The rate and the estimate are separate because
        // they differ by design while probing, draining or starting up.
        Mode mode;
        int64_t rate, estimate;
        int32_t phase;       // ProbeBw's; -1: not checked
        int32_t minRtt = 0;  // 0: not checked
    } cases[] = {
        {"nothing sent (a stall, or every session in its handshake) teaches nothing",
         Model(Mode::ProbeBw, 900 * M, 900 * M),
         {0, 900 * M, 0, 0, 0, 0, 0},
         Mode::ProbeBw,
         900 * M,
         900 * M,
         3},
        // Start-up.
        {"nothing confirmed yet: the start holds, it is not doubled blind",
         RestartRate(SharedRate{}, 4),
         {4 * S, 4 * S, 0, 0, 0, 0, 0},
         Mode::Startup,
         4 * S,
         0,
         -1},
        {"the delivery rate grows: the rate doubles",
         Model(Mode::Startup, 336 * M, 168 * M, [](SharedRate* s) { s->moved1 = 200 * M; }),
         {336 * M, 336 * M, 300 * M, 0, 0, 0, 52},
         Mode::Startup,
         672 * M,
         250 * M,
         -1},
        {"no more than 2/ln 2 times what the receivers confirm (the issue's doubling to 5.4 "
         "Gbit/s on a link of 1 came from doubling past what was confirmed)",
         Model(Mode::Startup, 1342 * M, 400 * M, [](SharedRate* s) { s->moved1 = 500 * M; }),
         {1342 * M, 1342 * M, 500 * M, 0, 0, 0, 60},
         Mode::Startup,
         1442500000,
         500 * M,
         -1},
        {"the first windows' round trips (the sessions' handshakes) end nothing before the "
         "delivery rate reaches the start",
         Model(Mode::Startup, 138 * M, 3 * M,
               [](SharedRate* s) {
                   // 78 ms is 1.39 times 56 ms, and the 54M confirmed is less than the 69M sent a
                   // window before, a pair that ends start-up in a later row. Here the estimate,
                   // (7M + 54M) / 2 = 30.5M, is still below the pool's start, so the rate is
                   // merely held.
                   s->minRtt = 56;
                   s->sent1 = 69 * M;
                   s->moved1 = 7 * M;
               }),
         {133 * M, 138 * M, 54 * M, 0, 0, 0, 78},
         Mode::Startup,
         138 * M,
         30500000,
         -1},
        {"sessions held back (a busy machine) get no more than twice what they sent of late",
         Model(Mode::Startup, 400 * M, 300 * M,
               [](SharedRate* s) {
                   // The larger of the last two windows sent 250M, so growth stops at 500M,
                   // although doubling would allow 800M and the confirmations 865M. With grownTo
                   // at 200M, the 300M delivered counts as growth and start-up goes on.
                   s->sent1 = 250 * M;
                   s->moved1 = 300 * M;
                   s->grownTo = 200 * M;
               }),
         {200 * M, 250 * M, 300 * M, 0, 0, 0, 55},
         Mode::Startup,
         500 * M,
         300 * M,
         -1},
        // Start-up's rounds: a round trip within a window (on link A a window holds four),
        // fed with what the receivers' latest confirmations show arriving.
        {"a round in start-up: the rate is twice what the receivers' latest confirmations "
         "show (the start grew once a window, a round trip's growth in four)",
         Model(Mode::Startup, 336 * M, 168 * M),
         {0, 0, 300 * M, 0, 0, 0, 55, 50000, true},
         Mode::Startup,
         600 * M,
         168 * M,
         -1},
        {"before the pool's first window, from the start the sessions were given: a "
         "download's first data comes a round trip after its handshake, and the window's end "
         "left its start undoubled for three more",
         SharedRate{},
         {0, 4 * S, 150 * M, 0, 0, 0, 55, 50000, true},
         Mode::Startup,
         300 * M,
         0,
         -1},
        {"never lower: their confirmations trail what was sent",
         Model(Mode::Startup, 336 * M, 168 * M),
         {0, 0, 150 * M, 0, 0, 0, 55, 50000, true},
         Mode::Startup,
         336 * M,
         168 * M,
         -1},
        {"a round whose round trip is up by a quarter: a quarter above what the receivers "
         "confirm at most, as the queue fills (start-up ends at a window, whose rules know the "
         "sessions' handshakes and first bursts)",
         Model(Mode::Startup, 1600 * M, 600 * M),
         {0, 0, 900 * M, 0, 0, 0, 80, 50000, true},
         Mode::Startup,
         1125 * M,
         600 * M,
         -1},
        {"before the receivers confirm the pool's start it is only held: the sessions' "
         "handshakes stretch the first round trips (8 sessions on link A were cut to 11 "
         "Mbit/s)",
         Model(Mode::Startup, 250 * M, 20 * M),
         {0, 0, 150 * M, 0, 0, 0, 80, 50000, true},
         Mode::Startup,
         250 * M,
         20 * M,
         -1},
        {"once rounds feed start-up, its windows grow it no more: they would double it on "
         "confirmations older than the rounds'",
         Model(Mode::Startup, 336 * M, 168 * M,
               [](SharedRate* s) {
                   // Together with the 300M confirmed now this lifts the estimate to 250M, the
                   // same numbers as in the row that doubles 336M to 672M.
                   s->moved1 = 200 * M;
                   // This flag is the one difference from that doubling row: the window still
                   // updates the estimate, but leaves the rate at 336M for the rounds to raise.
                   s->rounds = true;
               }),
         {336 * M, 336 * M, 300 * M, 0, 0, 0, 52},
         Mode::Startup,
         336 * M,
         250 * M,
         -1},
        {"three rounds in a row without a quarter's growth end start-up at the most they "
         "confirmed, as a probe ends (at twice what arrives the link's queue filled within a "
         "round or two, and its round trips, measured once an acknowledgement period, did not "
         "show it): a window at 3/4 of it",
         Model(Mode::Startup, 1877 * M, 653 * M,
               [](SharedRate* s) {
                   // Growth would need 5/4 of 938M, or 1172.5M. The round confirms 872M and so is
                   // the third flat one in a row. The estimate becomes the most the flat rounds
                   // confirmed, 914M rather than this round's 872M, and the rate 3/4 of it,
                   // 685.5M.
                   s->rounds = true;
                   s->roundGrownTo = 938 * M;
                   s->flatRounds = 2;
                   s->flatMost = 914 * M;
               }),
         {0, 0, 872 * M, 0, 0, 0, 67, 80000, true},
         Mode::ProbeBw,
         685500000,
         914 * M,
         1},
        {"a round trip up holds the rate at a quarter above what they confirm, a little "
         "below the last growth: that leaves room to grow, and the third such round ends "
         "start-up (measured against the last growth alone it never did, and a window's drain "
         "at ln 2 / 2 idled the link for two windows)",
         Model(Mode::Startup, 1182894376, 541 * M,
               [](SharedRate* s) {
                   // The rate is 5/4 of flatMost, just under the 1183.7M that is 5/4 of
                   // roundGrownTo. The check for room to grow must tolerate that small gap; with
                   // an exact comparison this round would not count and start-up would never end
                   // here. The new rate is 3/4 of 946315501, cut to 709736625.
                   s->rounds = true;
                   s->roundGrownTo = 946980207;
                   s->flatRounds = 2;
                   s->flatMost = 946315501;
               }),
         {0, 0, 945517152, 0, 0, 0, 113, 60000, true},
         Mode::ProbeBw,
         709736625,
         946315501,
         1},
        {"the window that round fell in ends: the window below goes on for a whole window "
         "(the rest of the one the round fell in drained too little of what start-up queued, "
         "and the queue stood full at the estimate)",
         Model(Mode::ProbeBw, 720 * M, 960 * M,
               [](SharedRate* s) {
                   // The flag marks a phase begun by a round in mid-window, which is also why
                   // 1150M was sent against an allowance of 720M. An ordinary window would move
                   // phase 1 on to phase 2 at 960M; this one stays at 3/4, 720M.
                   s->phase = 1;
                   s->phaseAtRound = true;
                   // Start-up's own overflow is still being reported, 1708 packets lost beside
                   // 39744 that arrived. While the hold runs, it leaves the estimate at 960M.
                   s->lossHold = 7;
               }),
         {1150 * M, 720 * M, 940 * M, 1708, 39744, 0, 76},
         Mode::ProbeBw,
         720 * M,
         960 * M,
         1},
        {"rounds below the pool's start count for nothing (a download's sender starts at its "
         "own start rate until its receiver's first acknowledgement)",
         Model(Mode::Startup, 4 * S, 0,
               [](SharedRate* s) {
                   // Two flat rounds are already counted, and 42M is far from the 125M that would
                   // be growth, so counting this round would end start-up at 100M. Being below the
                   // pool's start, it leaves mode and rate alone.
                   s->rounds = true;
                   s->roundGrownTo = 100 * M;
                   s->flatRounds = 2;
                   s->flatMost = 100 * M;
               }),
         {0, 0, 42 * M, 0, 0, 0, 55, 50000, true},
         Mode::Startup,
         4 * S,
         0,
         -1},
        {"nor does a round whose rate left no room to grow by a quarter (held while the round "
         "trip was up: four downloads left start-up at a third of link A)",
         Model(Mode::Startup, 4 * S, 120 * M,
               [](SharedRate* s) {
                   // 295M misses the 298.75M needed for growth, but the rate itself was below that
                   // figure, so the receivers could not have shown it. The round is not counted as
                   // flat, and the rate rises to twice the 295M confirmed.
                   s->rounds = true;
                   s->roundGrownTo = 239 * M;
                   s->flatRounds = 2;
                   s->flatMost = 239 * M;
               }),
         {0, 0, 295 * M, 0, 0, 0, 55, 50000, true},
         Mode::Startup,
         590 * M,
         120 * M,
         -1},
        {"rounds grow only start-up: the probe cycle keeps to its windows",
         Model(Mode::ProbeBw, 1000 * M, 1000 * M),
         {0, 0, 1200 * M, 0, 0, 0, 55, 50000, true},
         Mode::ProbeBw,
         1000 * M,
         1000 * M,
         3},
        {"and a start-up that grows as probes do",
         Model(Mode::Startup, 747 * M, 747 * M, [](SharedRate* s) { s->refinding = true; }),
         {0, 0, 900 * M, 0, 0, 0, 55, 50000, true},
         Mode::Startup,
         747 * M,
         747 * M,
         -1},
        {"three windows in which the delivery rate did not grow by a quarter end start-up",
         Model(Mode::Startup, 2000 * M, 1000 * M, [](SharedRate* s) { s->flatWindows = 2; }),
         {2000 * M, 2000 * M, 1000 * M, 0, 0, 0, 60},
         Mode::Drain,
         drain * M,
         1000 * M,
         -1},
        {"one window of a filling queue while the delivery rate grows and the receivers "
         "confirm what was sent a window before (maybe sessions starting together) holds "
         "the rate",
         Model(Mode::Startup, 1342 * M, 900 * M,
               [](SharedRate* s) {
                   // Growth from 600M needs 750M, and 900M passes it. The 900M is also close
                   // enough to the 1000M sent a window before to count as confirmed. With both
                   // true, a first window at 110 ms holds the rate instead of ending start-up.
                   s->grownTo = 600 * M;
                   s->sent1 = 1000 * M;
               }),
         {1342 * M, 1342 * M, 900 * M, 0, 0, 0, 110},
         Mode::Startup,
         1342 * M,
         900 * M,
         -1},
        {"a round trip up by a quarter while the receivers confirm less than was sent a "
         "window before ends start-up",
         Model(Mode::Startup, 2105 * M, 729 * M, [](SharedRate* s) { s->moved1 = 857 * M; }),
         {2105 * M, 2105 * M, 1000 * M, 0, 0, 0, 74},
         Mode::Drain,
         322189500,
         928500000,
         -1},
        {"a window in which the sessions left room, with no confirmation and a stale round "
         "trip, ends nothing (one session on a busy machine)",
         Model(Mode::Startup, 593 * M, 246 * M,
               [](SharedRate* s) {
                   // 114 ms is 1.37 times 83 ms and would show a queue, but the sessions used 164M
                   // of 593M and nothing was confirmed. Twice the most sent lately is 492M, which
                   // limits growth but must not pull the rate down.
                   s->minRtt = 83;
                   s->sent1 = 246 * M;
                   s->moved1 = 289 * M;
               }),
         {164 * M, 593 * M, 0, 0, 0, 174 * M, 114},
         Mode::Startup,
         593 * M,  // held: twice what the sessions sent of late is less
         246 * M,
         -1},
        {"so does one once the delivery rate grows no more",
         Model(Mode::Startup, 2105 * M, 928 * M,
               [](SharedRate* s) {
                   // The sample is 1000M, short of the 1160M that would be growth from 928M.
                   // Although the receivers confirm nearly all of the 1100M sent before, a round
                   // trip a quarter up is then enough to end start-up.
                   s->moved1 = 1000 * M;
                   s->sent1 = 1100 * M;
               }),
         {2105 * M, 2105 * M, 1000 * M, 0, 0, 0, 74},
         Mode::Drain,
         347 * M,
         1000 * M,
         -1},
        {"a second one ends start-up: drain",
         Model(Mode::Startup, 1342 * M, 900 * M,
               [](SharedRate* s) {
                   // The delivery rate still counts as growing, 900M against 750M, so growth alone
                   // does not save start-up once the queue has shown before.
                   s->grownTo = 600 * M;
                   // Records that the window before already showed a queue, which makes this the
                   // second in a row.
                   s->queued = true;
               }),
         {1342 * M, 1342 * M, 900 * M, 0, 0, 0, 110},
         Mode::Drain,
         312300000,
         900 * M,
         -1},
        {"the issue's window: the sessions left room (1.3 of 5.4 Gbit/s) while the receivers "
         "lost 92%: start-up ends at what arrived",
         Model(Mode::Startup, 5369 * M, 1200 * M,
               [](SharedRate* s) {
                   // The sample is (950M + 930M) / 2 = 940M, which agrees with the 940M the
                   // receivers measured. Heavy loss pulls the estimate down from 1200M to it, even
                   // though the sessions used less than their allowance, and the drain runs at
                   // 0.347 * 940M = 326.18M.
                   s->moved1 = 950 * M;
                   s->grownTo = 1000 * M;
               }),
         {1300 * M, 5369 * M, 930 * M, 213323, 18575, 940 * M, 60},
         Mode::Drain,
         326180000,
         940 * M,
         -1},
        // Drain.
        {"drain ends with a window that shows no queue",
         Model(Mode::Drain, 347 * M, 1000 * M),
         {347 * M, 347 * M, 900 * M, 0, 0, 0, 55},
         Mode::ProbeBw,
         1000 * M,
         1000 * M,
         2},
        {"drain goes on while the queue shows",
         Model(Mode::Drain, 347 * M, 1000 * M),
         {347 * M, 347 * M, 900 * M, 0, 0, 0, 110},
         Mode::Drain,
         drain * M,
         1000 * M,
         -1},
        {"drain lasts five windows at most",
         Model(Mode::Drain, 347 * M, 1000 * M, [](SharedRate* s) { s->modeWindows = 4; }),
         {347 * M, 347 * M, 900 * M, 0, 0, 0, 110},
         Mode::ProbeBw,
         1000 * M,
         1000 * M,
         2},
        {"start-up's own loss, reported a second later, cuts nothing",
         Model(Mode::Drain, 347 * M, 1000 * M, [](SharedRate* s) { s->lossHold = 6; }),
         {347 * M, 347 * M, 900 * M, 20000, 20000, 500 * M, 110},
         Mode::Drain,
         drain * M,
         1000 * M,
         -1},
        // The probe cycle.
        {"at the estimate",
         Model(Mode::ProbeBw, 1000 * M, 1000 * M),
         {1000 * M, 1000 * M, 1000 * M, 0, 0, 0, 55},
         Mode::ProbeBw,
         1000 * M,
         1000 * M,
         4},
        {"the window above it",
         Model(Mode::ProbeBw, 1000 * M, 1000 * M, [](SharedRate* s) { s->phase = 7; }),
         {1000 * M, 1000 * M, 1000 * M, 0, 0, 0, 55},
         Mode::ProbeBw,
         1250 * M,
         1000 * M,
         0},
        {"no window above it while what the sessions have left fits in three windows at the "
         "estimate: what a probe loses near the end waits for an acknowledgement round",
         Model(Mode::ProbeBw, 1000 * M, 1000 * M, [](SharedRate* s) { s->phase = 7; }),
         {1000 * M, 1000 * M, 1000 * M, 0, 0, 0, 55, 200000, false, 599 * M},
         Mode::ProbeBw,
         1000 * M,
         1000 * M,
         7},
        {"with more left, the window above it",
         Model(Mode::ProbeBw, 1000 * M, 1000 * M, [](SharedRate* s) { s->phase = 7; }),
         {1000 * M, 1000 * M, 1000 * M, 0, 0, 0, 55, 200000, false, 600 * M},
         Mode::ProbeBw,
         1250 * M,
         1000 * M,
         0},
        {"the window below it, which drains what the probe queued; the probe's own queue "
         "cuts nothing",
         Model(Mode::ProbeBw, 1250 * M, 1000 * M, [](SharedRate* s) { s->phase = 0; }),
         {1250 * M, 1250 * M, 1000 * M, 0, 0, 0, 90},
         Mode::ProbeBw,
         750 * M,
         1000 * M,
         1},
        {"a probe the link took raises the estimate",
         Model(Mode::ProbeBw, 750 * M, 1000 * M,
               [](SharedRate* s) {
                   // The window below the probe is where the probe's result appears, as
                   // confirmations trail what was sent: (1100M + 1200M) / 2 = 1150M.
                   s->phase = 1;
                   // The window before was the probe at 5/4. Without this the sample of 1150M
                   // would stand beside windows that sent no more than 750M.
                   s->sent1 = 1250 * M;
                   s->moved1 = 1100 * M;
               }),
         {750 * M, 750 * M, 1200 * M, 0, 0, 0, 55},
         Mode::ProbeBw,
         1150 * M,
         1150 * M,
         2},
        {"a probe the link took: another at once",
         Model(Mode::ProbeBw, 1000 * M, 1000 * M,
               [](SharedRate* s) {
                   // Phase 2 is where a probe is judged. The estimate grew from 900M to 1000M,
                   // about 11%, so the cycle jumps to phase 0 at 1250M instead of going through
                   // the remaining phases.
                   s->phase = 2;
                   s->probedFrom = 900 * M;
               }),
         {1000 * M, 1000 * M, 1000 * M, 0, 0, 0, 55},
         Mode::ProbeBw,
         1250 * M,
         1000 * M,
         0},
        {"nor near the end, nor does that count as a probe the link took",
         Model(Mode::ProbeBw, 1000 * M, 1000 * M,
               [](SharedRate* s) {
                   // The same state as in the next row, which returns to start-up. With 100M bits
                   // left, less than the 600M that three windows carry at the estimate, neither a
                   // probe nor start-up follows and the cycle moves to phase 3.
                   s->phase = 2;
                   s->probedFrom = 900 * M;
                   s->probesTaken = 2;
               }),
         {1000 * M, 1000 * M, 1000 * M, 0, 0, 0, 55, 200000, false, 100 * M},
         Mode::ProbeBw,
         1000 * M,
         1000 * M,
         3},
        {"the third probe in a row the link took: start-up again, from the rate it has",
         Model(Mode::ProbeBw, 1000 * M, 1000 * M,
               [](SharedRate* s) {
                   // Start-up resumes at the present 1000M without a jump; the growth is left to
                   // the windows that follow.
                   s->phase = 2;
                   s->probedFrom = 900 * M;
                   // Two probes were taken before this one, so this is the third.
                   s->probesTaken = 2;
               }),
         {1000 * M, 1000 * M, 1000 * M, 0, 0, 0, 55},
         Mode::Startup,
         1000 * M,
         1000 * M,
         -1},
        {"a round trip up by a quarter while the delivery rate still grows holds the rate: "
         "the estimate trails it by a window, and the next doubling (942 to 1884 Mbit/s on "
         "link A) sent twice what the link takes",
         Model(Mode::Startup, 942 * M, 510 * M,
               [](SharedRate* s) {
                   // 116 ms is 1.35 times 86 ms, so a queue is showing, while the sample (637M +
                   // 825M) / 2 = 731M is above the 637.5M that means growth from 510M. The rate is
                   // held and start-up continues.
                   s->minRtt = 86;
                   s->moved1 = 637 * M;
                   s->grownTo = 510 * M;
               }),
         {941 * M, 942 * M, 825 * M, 0, 0, 0, 116},
         Mode::Startup,
         942 * M,
         731 * M,
         -1},
        {"start-up again after probes the link took grows as one probe after another: the "
         "estimate trails the rate by a window, and doubling from 747 Mbit/s on link A sent "
         "1.5 Gbit/s for two windows",
         Model(Mode::Startup, 747 * M, 747 * M,
               [](SharedRate* s) {
                   // Limits growth to a probe's quarter: 747M * 5/4 = 933.75M. The estimate stays
                   // at 747M, although the two windows confirmed 760.5M on average, more than
                   // either of them sent.
                   s->refinding = true;
                   s->minRtt = 64;
               }),
         {744 * M, 747 * M, 774 * M, 0, 0, 0, 64},
         Mode::Startup,
         933750000,  // a start-up from scratch: 1494 Mbit/s
         747 * M,
         -1},
        {"that start-up ends as a probe ends: a window at 3/4 of the estimate, not a drain",
         Model(Mode::Startup, 1250 * M, 1000 * M,
               [](SharedRate* s) {
                   // The third flat window ends it, but a quarter of excess leaves little queue:
                   // 3/4 of the estimate, 750M in phase 1, replaces the 347M drain that follows a
                   // start-up from scratch.
                   s->refinding = true;
                   s->flatWindows = 2;
               }),
         {1250 * M, 1250 * M, 1000 * M, 0, 0, 0, 55},
         Mode::ProbeBw,
         750 * M,
         1000 * M,
         1},
        {"a probe it did not take: the cycle goes on at the estimate",
         Model(Mode::ProbeBw, 1000 * M, 1000 * M,
               [](SharedRate* s) {
                   // From 960M to 1000M is about 4%, too little for a probe taken, so phase 3
                   // follows at the estimate.
                   s->phase = 2;
                   s->probedFrom = 960 * M;
               }),
         {1000 * M, 1000 * M, 1000 * M, 0, 0, 0, 55},
         Mode::ProbeBw,
         1000 * M,
         1000 * M,
         3},
        // A filling queue.
        {"a queue that keeps filling while the receivers confirm less than the estimate: "
         "the estimate falls to what they confirm, and a window below it drains the queue",
         Model(Mode::ProbeBw, 1100 * M, 1100 * M,
               [](SharedRate* s) {
                   // Both conditions are needed for the cut: a queue in two windows running, and
                   // confirmations below the estimate. The estimate falls to (900M + 900M) / 2 and
                   // the rate to 3/4 of that, 675M.
                   s->queued = true;
                   s->moved1 = 900 * M;
               }),
         {1100 * M, 1100 * M, 900 * M, 0, 0, 0, 110},
         Mode::ProbeBw,
         675 * M,
         900 * M,
         1},
        {"lowered by a quarter at most: a busy machine stretches round trips while "
         "confirmations pause",
         Model(Mode::ProbeBw, 963 * M, 963 * M,
               [](SharedRate* s) {
                   // The sample would be (58M + 10M) / 2 = 34M. The limit keeps the estimate at
                   // 3/4 of 963M, 722.25M, and the rate at 3/4 of that again, 541.6875M.
                   s->queued = true;
                   s->moved1 = 58 * M;
                   // Puts the limit for a queue at 82.5 ms, so that 83 ms just exceeds it.
                   s->minRtt = 55;
               }),
         {744 * M, 963 * M, 10 * M, 0, 0, 0, 83},
         Mode::ProbeBw,
         541687500,
         722250000,
         1},
        {"the same whatever room the sessions left",
         Model(Mode::ProbeBw, 1100 * M, 1100 * M,
               [](SharedRate* s) {
                   // The same numbers as the first queue cut, except that the window sent 500M of
                   // its 1100M. Room left by the sessions is no excuse when the queue keeps
                   // filling.
                   s->queued = true;
                   s->moved1 = 900 * M;
               }),
         {500 * M, 1100 * M, 900 * M, 0, 0, 0, 110},
         Mode::ProbeBw,
         675 * M,
         900 * M,
         1},
        {"nor within the hold after such a cut",
         Model(Mode::ProbeBw, 1100 * M, 1100 * M,
               [](SharedRate* s) {
                   s->queued = true;
                   s->moved1 = 900 * M;
                   // The same state would otherwise be cut to 900M. During the hold the cycle
                   // simply goes on to phase 4, which gives the earlier cut time to show in round
                   // trips that arrive late.
                   s->queueHold = 3;
               }),
         {1100 * M, 1100 * M, 900 * M, 0, 0, 0, 110},
         Mode::ProbeBw,
         1100 * M,
         1100 * M,
         4},
        {"a round trip a busy machine stretches while all that is sent arrives: no cut",
         Model(Mode::ProbeBw, 1000 * M, 1000 * M, [](SharedRate* s) { s->queued = true; }),
         {1000 * M, 1000 * M, 1000 * M, 0, 0, 0, 120},
         Mode::ProbeBw,
         1000 * M,
         1000 * M,
         4},
        // Loss.
        {"the link's own loss is no overflow; the base rises slowly",
         Model(Mode::ProbeBw, 1000 * M, 1000 * M),
         {1000 * M, 1000 * M, 970 * M, 300, 9700, 0, 55},
         Mode::ProbeBw,
         1000 * M,
         1000 * M,
         4},
        {"a window that left room but lost a quarter of its packets: the estimate falls to "
         "what arrived, and a window below it",
         Model(Mode::ProbeBw, 1000 * M, 1000 * M, [](SharedRate* s) { s->moved1 = 700 * M; }),
         {500 * M, 1000 * M, 700 * M, 25000, 75000, 600 * M, 55},
         Mode::ProbeBw,
         525 * M,
         700 * M,
         1},
        {"acknowledgements that pause: the cut goes to what the receivers measured",
         Model(Mode::ProbeBw, 1000 * M, 1000 * M, [](SharedRate* s) { s->moved1 = 0; }),
         {1000 * M, 1000 * M, 0, 8000, 80000, 940 * M, 55},
         Mode::ProbeBw,
         705 * M,
         940 * M,
         1},
        {"a loss cut halves the estimate at most: a report can trail a pause of the "
         "confirmations",
         Model(Mode::ProbeBw, 1000 * M, 1000 * M, [](SharedRate* s) { s->moved1 = 100 * M; }),
         {1000 * M, 1000 * M, 200 * M, 8000, 80000, 0, 55},
         Mode::ProbeBw,
         375 * M,
         500 * M,
         1},
        {"loss reported again within the hold after a cut cuts nothing more",
         Model(Mode::ProbeBw, 700 * M, 700 * M, [](SharedRate* s) { s->lossHold = 3; }),
         {700 * M, 700 * M, 600 * M, 8000, 80000, 600 * M, 55},
         Mode::ProbeBw,
         700 * M,
         700 * M,
         4},
        // Sessions that left room: starting, ending, a busy machine, a cap.
        {"sessions in their handshakes or tails leave room: a low window keeps the estimate",
         Model(Mode::ProbeBw, 1000 * M, 1000 * M, [](SharedRate* s) { s->moved1 = 200 * M; }),
         {200 * M, 1000 * M, 150 * M, 0, 40000, 150 * M, 55},
         Mode::ProbeBw,
         1000 * M,
         1000 * M,
         4},
        {"sessions that joined and left room yet delivered more: the estimate rises",
         Model(Mode::ProbeBw, 800 * M, 800 * M,
               [](SharedRate* s) {
                   // The sample (880M + 920M) / 2 = 900M is above the estimate of 800M. A window
                   // that left room may raise the estimate, though its low sending alone may not
                   // lower it.
                   s->moved1 = 880 * M;
                   s->sent1 = s->allowed1 = 1000 * M;
               }),
         {600 * M, 1000 * M, 920 * M, 0, 40000, 900 * M, 55},
         Mode::ProbeBw,
         900 * M,
         900 * M,
         4},
        // The least round trip.
        {"no round trip as low as the least for 10 s: two windows at half the estimate",
         Model(Mode::ProbeBw, 1000 * M, 1000 * M,
               [](SharedRate* s) { s->minRttAgeUsec = 9900000; }),
         {1000 * M, 1000 * M, 1000 * M, 0, 0, 0, 60},
         Mode::ProbeRtt,
         500 * M,
         1000 * M,
         -1},
        {"their least round trip is the path's from then on",
         Model(Mode::ProbeRtt, 500 * M, 1000 * M,
               [](SharedRate* s) {
                   // One window at half the estimate is done, so this is the second and last.
                   s->modeWindows = 1;
                   // The lower of 62 ms and this window's 58 ms becomes the new least round trip.
                   // It replaces the old 50 ms although it is higher, or a path that grew longer
                   // would look like a standing queue.
                   s->probeRtt = 62;
                   s->minRttAgeUsec = 10100000;
               }),
         {500 * M, 500 * M, 500 * M, 0, 0, 0, 58},
         Mode::ProbeBw,
         1000 * M,
         1000 * M,
         2,
         58},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row is one step from a state of its own; nothing carries over between rows, so they
        // can be added or reordered freely.
        const SharedRate next = NextSharedRate(c.shared, c.window);
        EXPECT_EQ(next.mode, c.mode);
        EXPECT_EQ(next.rate, c.rate);
        // Read through Estimate instead of from the rate, as a probe at 1250M must still leave the
        // estimate at 1000M.
        EXPECT_EQ(Estimate(next), c.estimate);
        // Phases have a meaning in the probe cycle alone, so rows that end in another mode skip
        // this check with -1.
        if (c.phase >= 0) {
            EXPECT_EQ(next.phase, c.phase);
        }
        if (c.minRtt > 0) {
            EXPECT_EQ(next.minRtt, c.minRtt);
        }
    }
}

// Where a pool starts when its first session joins: later files start from what the
// sessions before them found, not from a rate start-up doubled past it.
TEST(RateShare, APoolStartsFromWhatItFound) {
    using Mode = RateMode;
    struct {
        const char* what;
        SharedRate shared;
        // Sessions that the pool starts for. One session still gets the start of four, so a small
        // first number does not make the pool begin slowly.
        int sessions;
        Mode mode;
        int64_t rate;
    } cases[] = {
        {"a new pool: four sessions' start at least", SharedRate{}, 1, Mode::Startup, 4 * S},
        {"a new pool for more sessions: their start", SharedRate{}, 8, Mode::Startup, 8 * S},
        {"the link found: its estimate, at which the probe cycle goes on, not the probe's rate",
         Model(Mode::ProbeBw, 1175 * M, 940 * M, [](SharedRate* s) { s->phase = 0; }), 1,
         Mode::ProbeBw, 940 * M},
        {"found while draining start-up's queue: the estimate",
         Model(Mode::Drain, 326 * M, 940 * M), 1, Mode::ProbeBw, 940 * M},
        {"still starting up: what was delivered, not the rate doubled past it",
         Model(Mode::Startup, 1700 * M, 600 * M), 1, Mode::Startup, 600 * M},
        {"never below the start", Model(Mode::Startup, 200 * M, 20 * M), 1, Mode::Startup, 4 * S},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases show which figure survives a pause: the estimate, whichever mode the pool was
        // in. A start-up at 1700M that delivered 600M resumes at 600M, still in start-up, and one
        // that delivered 20M is raised to the pool's start.
        const SharedRate next = RestartRate(c.shared, c.sessions);
        EXPECT_EQ(next.mode, c.mode);
        EXPECT_EQ(next.rate, c.rate);
        if (c.mode == Mode::ProbeBw) {
            // Phase 2 sends at the estimate. Resuming in phase 0 or 1 would give new sessions a
            // rate 5/4 or 3/4 of what was found.
            EXPECT_EQ(next.phase, 2);
        }
        // The windows before the pause say nothing of the sessions to come.
        EXPECT_EQ(next.sent1, 0);
        EXPECT_EQ(next.moved1, 0);
    }
}

// The result is the lower median of the values above zero. The eight sorted are 53, 54, 54, 56,
// 95, 181, 184 and 374, and the fourth, 56, is taken, not 95. Up to half the sessions can thus be
// delayed on the host without looking like a queue, while a real queue raises the result.
TEST(RateShare, ThePathsRoundTripIsWhatMostReceiversMeasure) {
    struct {
        const char* what;
        std::vector<int32_t> rtts;
        int32_t rtt;
    } cases[] = {
        {"one session: its own", {57}, 57},
        {"a few of eight sessions delayed on the host (seen on link A): not the path",
         {54, 374, 56, 95, 54, 184, 53, 181},
         56},
        {"a queue delays every session", {120, 118, 125, 122}, 120},
        {"sessions that measured nothing yet are left out", {0, 0, 60}, 60},
        {"none measured", {0, 0}, 0},
        {"no sessions", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SharedRtt(c.rtts), c.rtt);
    }
}

namespace {

// A link of `capacity` bits per second (`capacityLater` from window `laterFrom` on),
// `baseRttMs`, a drop-tail queue of one round trip at the first capacity and a loss of its
// own (per mille), fed by sessions that send at the pool's rate, `sendersMost` at most.
// Per window of 200 ms: the receivers confirm a quarter of what the link delivered in it
// and three quarters of what it delivered in the window before; a fifth of the receivers
// report their last second's loss and arrival; the round trip is the path's plus the mean
// queue; reports and round trips reach the pool a window late. With `rounds`, the link runs
// in steps of a round trip (50 ms) and start-up is fed at each that ends no window, with
// what the link delivered over the four steps before the last (each receiver's latest
// acknowledgement covers its period and reaches the pool a round trip later) and the round
// trip of the step before.
struct SimulatedLink {
    const char* what;
    int64_t capacity;
    // Models sessions that cannot fill their allowance: the pool's rate may rise above this while
    // the amount sent does not.
    int64_t sendersMost;
    int32_t lossPerMille;
    // At the default no window gets that far, so capacityLater keeps its 0 unused.
    int laterFrom = INT_MAX;
    int64_t capacityLater = 0;
    bool rounds = false;
};

// Filled in by RunOnLink and compared with limits at the end. The two shares divide by the
// capacity in force in each window, so they stay comparable when the capacity changes midway.
struct RunFigures {
    int64_t peak = 0;             // the highest rate
    int longestOver = 0;          // the most windows in a row at more than 5/4 of the capacity
    double wirePerFile = 0;       // sent ÷ delivered
    double lastSecondsShare = 0;  // delivered ÷ capacity over the last 4 s
    double firstSecondShare = 0;  // delivered ÷ capacity over the first second
};

// Closes the loop between pool and link: the shared rate decides what is sent, the link turns that
// into delivery, queue and loss, and those return as a RateWindow that gives the next rate. The
// rate after each window is appended to trace. It needs at least 20 windows for the last-seconds
// share to be a full mean.
RunFigures RunOnLink(const SimulatedLink& link, int windows, std::string* trace) {
    constexpr double kWindowS = 0.2;
    constexpr int kBaseRttMs = 50;
    constexpr double kPacketBits = 8192;
    const int steps = link.rounds ? 4 : 1;
    const double stepS = kWindowS / steps;
    // In bits: 1000M at 50 ms gives 50M. It keeps following the first capacity, so once that
    // halves, the same full queue takes 100 ms to empty instead of 50.
    const double queueLimit = link.capacity * kBaseRttMs / 1000.0;
    SharedRate shared = RestartRate(SharedRate{}, 4);
    double queue = 0, sentAll = 0, deliveredAll = 0, deliveredLast = 0, deliveredFirst = 0,
           lastDelivered = 0;
    // Sliding histories: the first three hold up to five windows, one second, for the reports, and
    // stepRates holds up to five steps for the rounds.
    std::deque<double> lostBits, arrivedBits, delivered, stepRates;
    // Carries the receivers' measurements from one window to the next. The first window goes in
    // with the defaults, as no report can have arrived yet.
    RateWindow reported;
    RunFigures figures;
    int over = 0;
    for (int w = 0; w < windows; ++w) {
        const double capacity = w >= link.laterFrom ? link.capacityLater : link.capacity;
        // The queue at the window's start, kept to take the mean with the queue at its end.
        const double before = queue;
        double in = 0, out = 0, lostWindow = 0, sent = 0;
        for (int step = 0; step < steps; ++step) {
            // The first step is skipped because the window that just ended has updated the rate at
            // that same moment; a round there would feed the pool twice.
            if (step > 0) {
                // A round: what the receivers' latest acknowledgements confirm, a step late.
                RateWindow round;
                round.round = true;
                round.usec = static_cast<int64_t>(stepS * 1000000);
                // Leaves out the newest step, which has not been confirmed yet. The divisor stays
                // 4 while fewer steps exist, so the first round of a run confirms nothing and the
                // next ones too little, like acknowledgements whose period is not yet full.
                for (size_t i = 0; i + 1 < stepRates.size(); ++i)
                    round.moved += static_cast<int64_t>(stepRates[i] / 4);
                // The queue's delay is its bits over the capacity: 25M bits at 1000M add 25 ms and
                // give 75 ms.
                round.rtt = kBaseRttMs + static_cast<int32_t>(queue / capacity * 1000);
                // Takes effect at once, so the remaining steps of this window already send at the
                // new rate.
                shared = NextSharedRate(shared, round);
            }
            const double stepSent = std::min(shared.rate, link.sendersMost);
            const double stepIn = stepSent * stepS;
            // The link's own loss is taken off before the queue, so lost packets use neither queue
            // space nor capacity.
            const double lostOnLink = stepIn * link.lossPerMille / 1000.0;
            // The queue drains first and is cut to its limit afterwards. At 1342M on a 1000M link,
            // one step of 0.2 s brings in 268.4M bits, lets 200M out and leaves 68.4M; with a
            // limit of 50M, 18.4M are dropped.
            const double stepOut = std::min(queue + stepIn - lostOnLink, capacity * stepS);
            queue += stepIn - lostOnLink - stepOut;
            const double dropped = std::max(queue - queueLimit, 0.0);
            queue -= dropped;
            stepRates.push_back(stepOut / stepS);
            // Five are enough: the four that a round averages and the newest, which it skips.
            if (stepRates.size() > 5) stepRates.pop_front();
            // Each step adds its part, so the sum is the window's mean sending rate even when
            // rounds changed the rate in between.
            sent += stepSent / steps;
            in += stepIn;
            out += stepOut;
            lostWindow += lostOnLink + dropped;
            figures.peak = std::max(figures.peak, shared.rate);
            // Counts consecutive steps, not windows; a single step at or below 5/4 of the capacity
            // starts the count again.
            over = shared.rate > capacity * 5 / 4 ? over + 1 : 0;
            // Converts steps to windows, rounding up: with four steps a window, 8 steps count as 2
            // windows and 9 already as 3.
            figures.longestOver = std::max(figures.longestOver, (over + steps - 1) / steps);
        }
        const double rate = out / kWindowS;
        lostBits.push_back(lostWindow);
        arrivedBits.push_back(out);
        delivered.push_back(rate);
        if (lostBits.size() > 5) {
            lostBits.pop_front();
            arrivedBits.pop_front();
            delivered.pop_front();
        }
        double lost = 0, arrived = 0, through = 0;
        for (size_t i = 0; i < lostBits.size(); ++i) {
            lost += lostBits[i];
            arrived += arrivedBits[i];
            through += delivered[i];
        }
        // What the receivers measured goes back with their next acknowledgement: the pool
        // reads it a window late.
        RateWindow window = reported;
        window.sent = static_cast<int64_t>(sent);
        // The rate at the window's end. With rounds it can be above the mean in sent, as start-up
        // may have raised it during the window.
        window.allowed = shared.rate;
        // Uses lastDelivered before it is replaced below. In the first window that is 0, so a
        // quarter of the delivery is confirmed; at a steady rate the two parts add up to the full
        // rate.
        window.moved = static_cast<int64_t>(rate / 4 + lastDelivered * 3 / 4);
        // The 5 is the fifth of the receivers that report, not the number of windows held, so it
        // stays even when the history is shorter.
        reported.lost = static_cast<int64_t>(lost / 5 / kPacketBits);
        reported.arrived = static_cast<int64_t>(arrived / 5 / kPacketBits);
        // A rate, not an amount, so it is averaged over the windows actually held; a fixed 5 would
        // understate it in the first second.
        reported.through = static_cast<int64_t>(through / static_cast<double>(delivered.size()));
        reported.rtt = kBaseRttMs + static_cast<int32_t>((before + queue) / 2 / capacity * 1000);
        lastDelivered = rate;
        sentAll += in;
        deliveredAll += out;
        // Twenty windows are 4 s. Each adds its share of its own capacity divided by 20, which
        // makes the sum a mean.
        if (w >= windows - 20) deliveredLast += out / (capacity * kWindowS * 20);
        if (w < 5) deliveredFirst += out / (capacity * kWindowS * 5);
        *trace += std::to_string(shared.rate / M) + " ";
        // Last in the window: everything above, the trace included, describes the rate this window
        // was sent at.
        shared = NextSharedRate(shared, window);
    }
    // What was sent includes loss, drops and whatever is still queued at the end, so the figure
    // reads as the cost on the wire of each delivered bit: 1.05 means 5% more sent than delivered.
    figures.wirePerFile = sentAll / deliveredAll;
    figures.lastSecondsShare = deliveredLast;
    figures.firstSecondShare = deliveredFirst;
    return figures;
}

}  // namespace

// The cold start of the issue on its link (1 Gbit/s, 50 ms, a queue of one round trip): the
// pool doubled 168 → 336 → 671 → 1342 → 2684 → 5369 Mbit/s and stayed there for seconds,
// as sessions that could not send that much left room in every window and a window that
// left room kept the rate whatever the receivers lost. Now the rate never stays above what
// the link takes by more than a quarter for more than two windows, the link is used, and
// little is sent twice.
TEST(RateShare, OnALinkTheRateFollowsWhatItTakes) {
    constexpr int64_t kMost = INT64_MAX;
    struct {
        // The optional members come after the loss: a change at window 20 is 4 s into the run, and
        // rows that just want rounds must pass INT_MAX and 0 to reach the last flag.
        SimulatedLink link;
        // The limit grows with the link's own loss, since 3% lost there has to be sent again
        // whatever the pool does.
        double wirePerFile;  // at most
        double firstSecond;  // delivered ÷ capacity over the first second, at least
    } cases[] = {
        {{"sessions that could send any rate", 1000 * M, kMost, 0}, 1.05, 0.35},
        {{"the issue's: sessions that send 1.3 Gbit/s at most", 1000 * M, 1300 * M, 0}, 1.05, 0.35},
        {{"a link of 1% loss", 1000 * M, kMost, 10}, 1.10, 0.35},
        {{"a link of 3% loss", 1000 * M, kMost, 30}, 1.15, 0.35},
        {{"another flow takes half the link after 4 s", 1000 * M, kMost, 0, 20, 500 * M},
         1.05,
         0.35},
        {{"a link of 100 Mbit/s", 100 * M, kMost, 0}, 1.05, 0.85},
        {{"another flow leaves after 4 s, twice the room", 500 * M, kMost, 0, 20, 1000 * M},
         1.05,
         0.6},
        // Start-up fed once a round trip: the link is used sooner.
        {{"rounds: sessions that could send any rate", 1000 * M, kMost, 0, INT_MAX, 0, true},
         1.05,
         0.6},
        {{"rounds: sessions that send 1.3 Gbit/s at most", 1000 * M, 1300 * M, 0, INT_MAX, 0, true},
         1.05,
         0.6},
        {{"rounds: a link of 3% loss", 1000 * M, kMost, 30, INT_MAX, 0, true}, 1.15, 0.55},
        {{"rounds: a link of 100 Mbit/s", 100 * M, kMost, 0, INT_MAX, 0, true}, 1.05, 0.85},
    };
    for (const auto& c : cases) {
        std::string trace;
        // 75 windows are 15 s, which leaves 11 s after a change at 4 s, so the last 4 s judge the
        // settled state. The run comes before SCOPED_TRACE because it fills the trace that the
        // message prints.
        const RunFigures figures = RunOnLink(c.link, 75, &trace);
        SCOPED_TRACE(std::string(c.link.what) + ", rates (Mbit/s): " + trace);
        EXPECT_LE(figures.longestOver, 2);
        EXPECT_LE(figures.wirePerFile, c.wirePerFile);
        // One limit for all links: at least 85% of the capacity in force over the last 4 s,
        // probing and draining included.
        EXPECT_GE(figures.lastSecondsShare, 0.85);
        // Measured against the larger capacity, so a link that gains room may be followed up.
        // Where capacityLater is unset its 0 drops out of the maximum. Start-up has to overshoot
        // to find the limit, hence the factor of 3.
        EXPECT_LE(figures.peak, 3 * std::max(c.link.capacity, c.link.capacityLater));
        EXPECT_GE(figures.firstSecondShare, c.firstSecond);
    }
}
