// Simulated links for the shared rate: a pool's sessions (SharedRate) send at their shares
// through one drop-tail bottleneck, their receivers confirm what arrived once an
// acknowledgement period (or once a round trip), and each acknowledgement goes through the
// protocol's own sender code (MarkBatch, TakeAckInto: what a sending session publishes as
// option 14), whose records the pool takes as it takes its sessions'. The link may change as
// it runs (its rate, round trip and loss), other traffic may share it, a pool may move a
// short transfer, idle, then move another, and its senders may follow its shares a report late
// (a download's server). Simulated time in steps of a millisecond; seeded
// loss, jitter and order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rate/PathModel.h"

namespace Norix {
namespace sim {

constexpr int64_t kSecond = 1000000;  // microseconds
constexpr int64_t kMs = 1000;
constexpr int64_t kMbit = 1000000;
constexpr int64_t kTickUsec = 10 * kMs;  // the pool is ticked this often

// From `atMs` on, the link is this (the rate in Mbit/s, the round trip, the path's own loss).
struct LinkChange {
    int atMs;
    int64_t mbit;
    int rttMs;
    int lossPpm;
};

// A link and what moves over it; the setters read as a row of a table.
struct Row {
    std::string what;
    int64_t mbit = 1000;
    int rttMs = 50;
    int lossPpm = 0;
    int jitterMs = 0;      // the one-way delay moves within this either way every 10 ms
    int ackEveryMs = 200;  // 0: every round trip
    int sessions = 8;
    int seconds = 10;
    int64_t otherMbit = 0;  // a constant flow beside the pool's, from otherFromS to otherToS
    int otherFromS = 0;
    int otherToS = 0;
    bool otherFirst = false;  // it goes ahead of the queue: the link's rate drops
    bool otherPool = false;   // instead a second pool of as many sessions, from otherFromS on
    int stallAtMs = 0;        // the receivers' acknowledgements are held back this long
    int stallMs = 0;
    int judgeFromS = 0;  // the link's use is judged from then on; 0: two rounds after start-up
    int queueMs = 0;     // the queue holds this long at the link's rate; 0: a round trip
    bool alignedAcks = false;  // the receivers acknowledge together (sessions started together)
    int joinEveryMs = 0;       // the sessions join one by one this often (0: together)
    SavedPath saved;           // the pool starts from it (ResumeSaved)
    std::vector<LinkChange> changes;
    bool queueShrinks = false;  // a change of rate makes the queue a round trip of the new rate
    int64_t firstBlocks = 0;    // each session moves this many blocks first; then the pool idles
    int idleMs = 0;             // that long, and as many sessions move on without end
    bool sharesLate = false;    // the senders take the pool's shares a report late (a
                                // download's server follows what its client reports)

    Row(std::string name, int64_t linkMbit, int rtt)
        : what(std::move(name)), mbit(linkMbit), rttMs(rtt) {}
    Row& Loss(int ppm) {
        lossPpm = ppm;
        return *this;
    }
    Row& Jitter(int ms) {
        jitterMs = ms;
        return *this;
    }
    Row& AckEvery(int ms) {
        ackEveryMs = ms;
        return *this;
    }
    Row& Sessions(int n) {
        sessions = n;
        return *this;
    }
    Row& Seconds(int s) {
        seconds = s;
        return *this;
    }
    Row& Other(int64_t m, int fromS, int toS, bool first = false) {
        otherMbit = m;
        otherFromS = fromS;
        otherToS = toS;
        otherFirst = first;
        return *this;
    }
    Row& OtherPool(int fromS) {
        otherPool = true;
        otherFromS = fromS;
        return *this;
    }
    Row& Stall(int atMs, int ms) {
        stallAtMs = atMs;
        stallMs = ms;
        return *this;
    }
    Row& JudgeFrom(int s) {
        judgeFromS = s;
        return *this;
    }
    Row& Queue(int ms) {
        queueMs = ms;
        return *this;
    }
    Row& AlignedAcks() {
        alignedAcks = true;
        return *this;
    }
    Row& JoinEvery(int ms) {
        joinEveryMs = ms;
        return *this;
    }
    Row& Saved(SavedPath path) {
        saved = path;
        return *this;
    }
    Row& Change(int atMs, int64_t m, int rtt, int ppm) {
        changes.push_back({atMs, m, rtt, ppm});
        return *this;
    }
    Row& QueueShrinks() {
        queueShrinks = true;
        return *this;
    }
    Row& FirstTransfer(int64_t blocks, int idle) {
        firstBlocks = blocks;
        idleMs = idle;
        return *this;
    }
    Row& SharesLate() {
        sharesLate = true;
        return *this;
    }
};

struct Figures {
    int64_t longestOver = 0;      // the longest time at more than 5/4 of what the link offered
    int64_t longestUnder = 0;     // below 1/2 of it from two rounds after start-up on (not while a
                                  // faster link is being found)
    int64_t reachAfterRise = -1;  // from the link's last rise to 9/10 of it; -1: none or never
    double laterPeak = 0;         // the most a later transfer (after idle) sent ÷ the link
    double used = 0;        // delivered ÷ offered, judged from start-up's end (or judgeFromS)
    double repeats = 0;     // sent twice ÷ delivered
    double share = 0;       // the link's share of each of two pools over the last half, the lower
    double queueDrops = 0;  // the pool's packets the queue dropped ÷ its packets sent
    double dropsAfterChange = 0;  // the same from the link's last change on (0: none)
    bool leftStartup = false;
    double startupLeftAt = 0;  // the delivery rate start-up ended at ÷ the link
    bool resumed = false;      // the saved path was used (climbed to)
    bool refused = false;      // and refused then, or before
    double climbPeak = 0;      // the most sent while climbing to it ÷ the link
    double firstSecond = 0;    // delivered in the first second ÷ what the link offered
    SavedPath kept;            // what a later process may start from, at the end
    int64_t round = 0;         // a round of the link as it was last: round trip, period, tick
    std::string trace;         // the rate every 100 ms, Mbit/s, and the phase (S, D, d, c, r, u)
};

// Runs `row` with randomness from `seed`.
Figures Simulate(const Row& row, uint64_t seed);

}  // namespace sim
}  // namespace Norix
