// The UDP sessions of one direction to one server that run at once, across the files being
// moved: they share one rate, from one model of the path (PathModel), and one cap. Every
// session joins before its transfer and leaves before its handle closes; the workers waiting
// on their sessions tick the pool, which reads each session's delivery samples (option 14),
// feeds the model one sample per acknowledgement, and shares the model's rate out through the
// sessions' option 0, at which a paced session sends (a sending one) or which it asks its
// server for (a receiving one). Unless the model cruises, receiving sessions acknowledge every
// round trip (option 15) instead of every 200 ms, so that its rounds, which end its phases, last
// a round trip. The
// model stays with the pool, so the next transfer to the same server starts from what it
// learnt; a new pool may start from what an earlier process kept (careful resume, PathModel).
//
// SharedRate is the pool's rule over its members' records, without their handles: RatePool
// drives it from the sessions, the tests from simulated links.
//
// Threads: RatePool any; one lock, held while the members' options are read and set (both are
// quick and may come from another thread than the transfer's). SharedRate: its owner's.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "rate/PathModel.h"
#include "zelt/zelt.h"

namespace Norix {

// The protocol's own start rate (5 MiB/s) in bits per second: a session's sender sends at it
// until it hears otherwise.
constexpr int64_t kProtocolStartRate = 41943040;
// A pool starts at the protocol's start of this many sessions, however many there are: a file of
// one segment is found at its link's rate as soon as a larger one, and a slow link is not
// flooded by a file of many.
constexpr int64_t kPoolStartSessions = 4;
constexpr int64_t kPoolStartRate = kProtocolStartRate * kPoolStartSessions;

// One session's deliveries as the pool took them in.
struct MemberDeliveries {
    int64_t samples = 0;
    int64_t delivered = 0;  // packets, as its record said then
    int64_t lost = 0;
    int64_t at = 0;        // its latest sample
    int64_t pathRate = 0;  // what the path delivered by it: its rate over its part
    int64_t pathSendRate = 0;
    int32_t share = 0;  // its least option 0 since its last sample (before the first: as joined)
    double part = 0;    // its share's part of all members' shares then
    bool slow = false;  // it sent less than its share, or at a rate not known (its start)
    bool fresh = true;  // it sends new blocks at an equal share (not a tail)
};

// Takes member `i`'s record `d`, the member's option 0 now being `share`, `part` of all
// members' options; its sending is judged against its share unless not `judged` (a tail,
// repeating what is not yet confirmed). False when the record holds no new sample; else
// *sample: what the members delivered together (below), with the member's own counts (a tail's
// none beside fresh members: its repeats of what arrived would read as loss), time and round
// trip.
// A member's latest sample counts for `staleUsec`, two of its receiver's acknowledgement periods.
bool SumDeliveries(std::vector<MemberDeliveries>* members, size_t i, const ZeltDelivery& d,
                   int32_t share, double part, bool judged, PathSample* sample,
                   int64_t staleUsec = 400000);

// The rate the sessions share: the model's, in start-up no less than the pool's start.
int64_t PoolRate(const PathState& path);

// Options 0 of `fresh` sessions still sending blocks for the first time and of `tails`,
// sessions that have sent every block once and only repeat what is not yet confirmed until
// their receivers' next acknowledgement round: most of those repeats arrive twice, so a tail
// gets an eighth of an equal share and the fresh sessions the rest. Within `cap` (bits per
// second all of them together may use; 0: none); at least 1 each; 0 each when neither a rate
// nor a cap is given.
struct SessionShares {
    int32_t fresh = 0;
    int32_t tail = 0;
};
SessionShares ShareRates(int64_t rate, uint64_t cap, int fresh, int tails);

class SharedRate {
public:
    // Starts from `saved` when resuming it would gain anything (ResumeSaved), else cold.
    explicit SharedRate(const SavedPath& saved = SavedPath{});

    // A member joins at `now` (the protocol's clock) with its server's cap (bits per second, 0:
    // none); the first after the pool was idle resumes the model. Members are numbered in
    // the order they joined, and keep their order as others leave.
    void Join(int64_t now, uint64_t serverCap);
    void Leave(size_t i);
    // Member i took option 0 `share`.
    void Applied(size_t i, int32_t share);
    int32_t AppliedOf(size_t i) const { return members_[i].applied; }
    // The user's cap (bits per second, 0: none) from now on.
    void SetUserCap(uint64_t cap) { userCap_ = cap; }
    // A round trip (microseconds) a member's handshake timed, before any data.
    void TakeHandshakeRtt(int64_t rtt);
    // Member i's record `d`; `tail` once it has sent every block once. True, with *sample,
    // when the record held a new sample, which the model took.
    bool Take(size_t i, const ZeltDelivery& d, bool tail, PathSample* sample);
    // Time passes to `now` (the model's phases that end in time).
    void Pass(int64_t now);
    // The rate all the members may send together now, within the caps.
    int64_t Rate() const;
    // Member i's option 0 now.
    int32_t ShareOf(size_t i) const;
    // The acknowledgement period (ms) receiving members are asked for: every round trip unless
    // the model cruises, within 10 and 200 ms; 0 (the protocol's own) while it cruises.
    int32_t AckPeriodMs() const;
    const PathState& Path() const { return path_; }
    size_t Size() const { return members_.size(); }

private:
    struct Member {
        uint64_t serverCap;
        int32_t applied = 0;  // the option 0 it has
        bool tail = false;    // every block has gone once
    };
    double Part(size_t i) const;
    SessionShares Shares() const;

    std::vector<Member> members_;
    std::vector<MemberDeliveries> deliveries_;  // the members', in the same order
    PathState path_;
    uint64_t userCap_ = 0;
    int64_t handshakeRtt_ = 0;
};

class RatePool {
public:
    // A pool whose model starts from `saved` when resuming it would gain anything
    // (ResumeSaved), else cold.
    explicit RatePool(const SavedPath& saved = SavedPath{});

    // Adds a session whose transfer has not begun, at its share, and gives the others their
    // new shares. userCap: the user's cap now (as Tick's); serverCap: the server's cap of its
    // transfer (bits per second, 0: none); all members together keep to the lower of the
    // user's cap and the lowest server cap. bytes: what the session moves. 0, or the result of
    // the failed option (the session did not join then).
    int32_t Join(ZeltHandle* handle, uint64_t userCap, uint64_t serverCap, int64_t bytes);
    // The session's handle is no longer touched once this returns.
    void Leave(ZeltHandle* handle);
    // Feeds the model what the sessions' acknowledgements showed since the last tick and
    // re-shares the rate; the user's cap (bits per second, 0: none) holds from now on.
    void Tick(uint64_t userCap);
    // What a later process may start from (PathToKeep).
    bool PathToKeep(SavedPath* kept);

private:
    struct Member {
        ZeltHandle* handle;
        int64_t bytes;          // what it moves
        int32_t ackPeriod = 0;  // the option 15 it has
    };

    // Gives every member its share and acknowledgement period; lock_ is held.
    void Reshare();
    // Whether the member has sent every block once (a resumed session, which sends only what
    // the receiver lacks, never is).
    bool ReachedTail(const Member& member) const;
    // One log line of the model after a round or a change of phase: `before` the sample.
    void LogPath(const PathState& before, const PathSample& sample) const;

    std::mutex lock_;
    std::vector<Member> members_;  // in SharedRate's order
    SharedRate shared_;
    int64_t now_ = 0;  // the protocol's clock at the last read
};

}  // namespace Norix
