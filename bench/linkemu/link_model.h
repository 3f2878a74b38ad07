// The timing of one direction of an emulated link, without any I/O: each frame that
// enters is either dropped (random loss, or a full drop-tail queue) or given the moment
// it leaves the far end: after waiting in the queue, being serialised at the link rate
// and travelling for the one-way delay, which moves every 10 ms to a random value within
// the jitter either way (a frame never leaves before the one ahead of it). Times are
// nanoseconds of one monotonic clock.
#pragma once

#include <cstdint>
#include <random>

struct LinkDirection {
    int64_t delayNs = 0;     // one-way delay
    int64_t jitterNs = 0;    // the delay varies by up to this either way
    uint32_t lossPpm = 0;    // frames lost at random, per million
    int64_t rateKbit = 0;    // serialisation rate in kbit/s; 0: no limit
    int64_t queueBytes = 0;  // drop-tail queue in front of the serialiser; 0: no queue
    uint64_t seed = 1;
    // The link changes this long after it starts (0: never) to this rate and queue: a link
    // that falls or rises while a transfer runs.
    int64_t thenAfterNs = 0;
    int64_t thenRateKbit = 0;
    int64_t thenQueueBytes = 0;
};

enum class LinkVerdict { Forward, Lost, QueueFull };

class LinkModel {
public:
    explicit LinkModel(const LinkDirection& params);

    // The link starts at `now`: its change (thenAfterNs) comes that long after.
    void start(int64_t now);
    // The link changes now, or back: its rate and queue and the "then" ones swap.
    void toggle();

    // A frame of `bytes` bytes enters at `now`; on Forward, *departure is when it leaves.
    LinkVerdict admit(int64_t now, int32_t bytes, int64_t* departure);

    // Bytes waiting for the serialiser at `now`.
    int64_t backlogBytes(int64_t now) const;

private:
    // The one-way delay of a frame serialised at `now`.
    int64_t delayNs(int64_t now);

    LinkDirection params_;
    std::mt19937_64 random_;
    int64_t busyUntil_ = 0;  // the serialiser is busy with queued frames until then
    int64_t lastDeparture_ = 0;
    int64_t jitterOffsetNs_ = 0;
    int64_t nextJitterAt_ = 0;
    int64_t changeAt_ = 0;  // 0: no change to come
};
