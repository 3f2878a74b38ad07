// Bandwidth estimator of one receiving UDP channel: how fast the sender should send.
// Once per measurement window the receiver pushes one sample of what arrived and runs one
// estimation step, then reads `ebw` (bytes per second) and `state`.
//
// States move only forward: StateConverging doubles the estimate until the samples show a
// ceiling, StateTuning probes in steps of about 10 % (at most every 3000 ms), and
// StateBalancing holds the estimate, backs off on rising loss and probes up after pauses.
// Rates are bytes per second (64-bit), loss ratios per mille, times list-clock
// milliseconds compared as unsigned differences.
//
// Threads: one estimator per channel, owned by the session. Only the receiver's timer
// thread pushes and estimates; both take the estimator's lock. It reads `ebw` and `state`
// right after EstimateBandwidth on the same thread.
#pragma once

#include <cstdint>
#include <mutex>

#include "v2_backend/mapped_memory.h"

enum BweState : int32_t { StateConverging = 0, StateTuning = 1, StateBalancing = 2 };

struct StatSample {
    uint32_t time;      // millisecond clock when the sample was made
    int64_t sendrate;   // send rate the window implies
    int64_t recvrate;   // bytes received per second of the window
    int32_t lossratio;  // per mille of the window's packets lost
    uint32_t sbr;       // the channel's peer rate, for the log only
};

// One window's sample: lossratio = lost * 1000 / (lost + received), 0 with no packets;
// sendrate = recvrate * 1000 / (1000 - lossratio), where a window that lost every packet
// (lossratio 1000) divides by 1 instead of 0.
StatSample MakeStatSample(uint32_t time, int64_t recvrate, int64_t lost, int64_t received,
                          uint32_t sbr);

constexpr int32_t kBweSamples = 64;

// Mapped: a session makes one per channel (2 KiB each) on the thread that opens it.
struct Bwe : MappedObject<Bwe> {
    int32_t state = StateConverging;
    int32_t count = 0;
    StatSample samples[kBweSamples] = {};  // oldest first
    int64_t maxRxr = 0;                    // largest recvrate ever pushed
    int64_t ebw = 0;                       // the estimate
    int64_t maxRate = 0;
    bool saturated = false;
    std::mutex lock;
    uint32_t tuneTime = 0;
    uint32_t balanceTime = 0;
    int32_t balancePeriod = 10000;
    int32_t step = 0;  // 0 settled, 1 probing up, 2 backed off
    int64_t balancedEbw = 0;
    int32_t balancedLr = 0;
};

// A new estimator (the caller owns it), or null when memory is short.
Bwe* BweCreate();
// Frees it; null accepted. 0.
int32_t BweDestroy(Bwe* bwe);
void BweSetMaxRate(Bwe* bwe, int32_t rate);
// Adds a sample, dropping the oldest once 64 are held, and raises maxRxr. 0.
int32_t PushStatSample(Bwe* bwe, const StatSample* sample);
// Runs one step of the current state. 0.
int32_t EstimateBandwidth(Bwe* bwe);

typedef int (*StatSampleCompare)(const StatSample* a, const StatSample* b);
// Positive when a's value is the larger, negative when the smaller, 0 when equal.
int SSCompareSendrate(const StatSample* a, const StatSample* b);
int SSCompareLossratio(const StatSample* a, const StatSample* b);
// Sorts n samples in place, largest first: quicksort with the last element as pivot, whose
// partition fixes the order of ties.
void StatSampleSort(StatSample* samples, int32_t n, StatSampleCompare compare);
