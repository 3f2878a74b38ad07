/*
 * Turns per-window receive statistics into an estimate of the rate a sender should use.
 * MakeStatSample derives loss and send rate, PushStatSample stores the result, and
 * EstimateBandwidth runs one step of the current state on the stored samples. Converging leads to
 * tuning once the path looks saturated, or straight to balancing when the sender cannot keep up;
 * tuning ends in balancing, which then goes on for good.
 */
#include "v2_backend/bwe.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "front/zelt_log.h"
#include "zsys/saturate.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Estimates grow by doubling and by 10 % steps; they stop at the 64-bit limit instead of
// wrapping when nothing ever caps them (for example a channel on which nothing arrives).
int64_t mul_sat(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    // Only the sign of the true product is needed to pick the limit, since r holds a wrapped value
    // here.
    return (a < 0) == (b < 0) ? kMax : kMin;
}

int64_t scale(int64_t v, double factor) {
    const double r = static_cast<double>(v) * factor;
    // 9.2e18 lies just below the 64-bit limit; converting a double beyond that limit to int64_t is
    // undefined.
    if (r >= 9.2e18) return kMax;
    if (r <= -9.2e18) return kMin;
    return static_cast<int64_t>(r);
}

// Large estimates back off by 128000, middle ones by 32000, small ones not at all.
int64_t back_off(int64_t ebw) {
    // The first test holds from just above 6400000: 10000000 becomes 9872000, 1000000 becomes
    // 968000, and 64000 stays.
    if (ebw / 50 > 128000) return ebw - 128000;
    if (ebw > 64000) return ebw - 32000;
    return ebw;
}

// ebw / sendrate > 1.2; a sendrate of 0 counts as exceeded by any positive estimate.
bool sender_lags(int64_t ebw, int64_t sendrate) {
    if (sendrate == 0) return ebw > 0;
    return static_cast<double>(ebw) / static_cast<double>(sendrate) > 1.2;
}

int64_t with_loss(int64_t rate, int32_t lossratio) {
    // Raises the rate by the share lost: 1000000 at 50 per mille gives 1050000.
    return mul_sat(rate, lossratio + 1000) / 1000;
}

void quicksort(StatSample* s, int32_t lo, int32_t hi, StatSampleCompare compare) {
    if (lo >= hi) return;
    // The pivot is copied because the swaps below move elements. Samples before i compare larger
    // than it; ties stay to its right.
    const StatSample pivot = s[hi];
    int32_t i = lo;
    for (int32_t j = lo; j < hi; j++) {
        if (compare(&s[j], &pivot) > 0) {
            if (i != j) std::swap(s[i], s[j]);
            i++;
        }
    }
    std::swap(s[hi], s[i]);
    quicksort(s, lo, i - 1, compare);
    quicksort(s, i + 1, hi, compare);
}

int32_t lowest_lossratio(StatSample* s, int32_t n) {
    // Reorders the caller's array, so whatever needs the order by sendrate must be read before
    // this call. n must be at least 1.
    StatSampleSort(s, n, SSCompareLossratio);
    return s[n - 1].lossratio;
}

void converge(Bwe* bwe) {
    const StatSample& last = bwe->samples[bwe->count - 1];
    // A single sample has nothing to be compared with, so its loss alone sets the factor: 2, 1.5,
    // 1.25 or 1. A recvrate of 1000000 with 20 per mille lost gives 1500000.
    if (bwe->count == 1) {
        const int64_t rxr = last.recvrate;
        if (last.lossratio <= 0) {
            bwe->ebw = mul_sat(rxr, 2);
        } else if (last.lossratio <= 50) {
            bwe->ebw = mul_sat(rxr, 3) / 2;
        } else if (last.lossratio <= 600) {
            bwe->ebw = mul_sat(rxr, 5) / 4;
        } else {
            bwe->ebw = rxr;
            bwe->saturated = true;
        }
        return;
    }
    const int32_t n = bwe->count;
    // Sorting works on a copy, because bwe->samples must stay oldest first for the last element to
    // be the newest.
    StatSample s[kBweSamples];
    std::copy(bwe->samples, bwe->samples + n, s);

    if (bwe->saturated) {
        bwe->ebw = bwe->maxRxr;
        StatSampleSort(s, n, SSCompareSendrate);
        // The last element has the lowest sendrate. With maxRxr at 1000000, the estimate is held
        // there until some window was sent at 1100000 or less, which shows that the sender has
        // slowed down.
        if (s[n - 1].sendrate <= mul_sat(bwe->maxRxr / 100, 110)) {
            const int32_t minlr = lowest_lossratio(s, n);
            bwe->ebw = minlr <= 300 ? with_loss(bwe->maxRxr, minlr) : bwe->maxRxr;
            bwe->state = StateTuning;
            // Starts the 3000 ms wait in tune; step is still 0, so tuning begins with its first
            // decision.
            bwe->tuneTime = last.time;
            ZLOG_INFO(
                "Stop descend converging 1, turn to next stage. ebw: %lld, Max rxr: %lld , min "
                "lr %d\n",
                static_cast<long long>(bwe->ebw), static_cast<long long>(bwe->maxRxr), minlr);
        }
        return;
    }

    bwe->ebw = mul_sat(bwe->ebw, 2);
    StatSampleSort(s, n, SSCompareSendrate);
    // Compares the two fastest windows. They must differ by more than a fifth, which also keeps
    // the divisor below from being zero.
    if (s[0].sendrate > 0 && s[1].sendrate > 0 &&
        static_cast<double>(s[0].sendrate) / static_cast<double>(s[1].sendrate) > 1.2) {
        // Loss among the extra packets the faster window sent.
        const int64_t marginal =
            mul_sat(s[0].recvrate - s[1].recvrate, 1000) / (s[0].sendrate - s[1].sendrate);
        // Send rates of 2000000 and 1000000 with receive rates of 1300000 and 1000000 give a
        // marginal of 300 and a dlr of 700: of the extra traffic, 70 % was lost.
        const int32_t dlr = saturate_i32(1000 - marginal);
        const int32_t lowestLr = s[n - 1].lossratio;
        if (dlr > 500 && dlr > saturate_i32(static_cast<int64_t>(lowestLr) * 5 / 4)) {
            bwe->saturated = true;
            bwe->ebw = bwe->maxRxr;
            ZLOG_INFO("Stop converging 2, delta lr: %d, ebw: %lld, max rxr: %lld, min lr: %d\n",
                      dlr, static_cast<long long>(bwe->ebw), static_cast<long long>(bwe->maxRxr),
                      lowestLr);
        }
    }
    ZLOG_INFO("sbr %u, %lld \n", s[0].sbr, static_cast<long long>(s[0].sendrate));
    // The estimate has reached four times the fastest send rate seen, so more doubling would
    // measure nothing; tuning is skipped. s is still ordered by sendrate here.
    if (s[0].sendrate > 0 && bwe->ebw / s[0].sendrate >= 4) {
        // The sender cannot follow.
        const int32_t minlr = lowest_lossratio(s, n);
        bwe->state = StateBalancing;
        bwe->tuneTime = bwe->balanceTime = last.time;
        bwe->ebw = with_loss(bwe->maxRxr, minlr);
        bwe->balancedEbw = bwe->ebw;
        bwe->balancedLr = minlr;
        bwe->step = 0;
        ZLOG_INFO("Stop converging 3, ebw: %lld, max rxr: %lld, min lr: %d\n",
                  static_cast<long long>(bwe->ebw), static_cast<long long>(bwe->maxRxr), minlr);
    }
}

// Hands over to balancing at the current estimate.
void settle(Bwe* bwe, int32_t lossratio, uint32_t time) {
    // Leaves balancePeriod alone, so the first balancing step waits the 10000 ms the field starts
    // with.
    bwe->state = StateBalancing;
    bwe->balancedEbw = bwe->ebw;
    bwe->balancedLr = lossratio;
    bwe->balanceTime = time;
    bwe->step = 0;
}

void tune(Bwe* bwe) {
    const StatSample& last = bwe->samples[bwe->count - 1];
    // The unsigned difference stays right when the millisecond clock wraps around.
    if (bwe->count <= 1 || last.time - bwe->tuneTime < 3000) return;
    if (bwe->step == 0) {
        // The first decision: loss above 3 per mille drops to what arrived, and the next step
        // settles; otherwise probing upward starts.
        if (last.lossratio > 3) {
            bwe->ebw = last.recvrate;
            bwe->step = 2;
            ZLOG_INFO("Tuning down, ebw: %lld \n", static_cast<long long>(bwe->ebw));
        } else {
            bwe->ebw = scale(bwe->ebw, 1.1);
            bwe->step = 1;
            ZLOG_INFO("Tuning up 1, ebw: %lld \n", static_cast<long long>(bwe->ebw));
        }
    } else if (bwe->step == 2) {
        // Settles after the drop: from 1000000, a loss of 100 per mille gives 1100000 and a loss
        // of 20 gives 968000.
        bwe->ebw = last.lossratio > 50 ? with_loss(bwe->ebw, last.lossratio) : back_off(bwe->ebw);
        settle(bwe, last.lossratio, last.time);
        ZLOG_INFO("Stop tuning 1, ebw: %lld\n", static_cast<long long>(bwe->ebw));
    } else if (last.lossratio > 3) {
        // Takes back roughly the last step up, and settles with 3 per mille as the loss to compare
        // with later.
        bwe->ebw = scale(bwe->ebw, 0.9);
        settle(bwe, 3, last.time);
        ZLOG_INFO("Stop tuning 2, ebw: %lld\n", static_cast<long long>(bwe->ebw));
    } else if (last.sendrate > 0 && sender_lags(bwe->ebw, last.sendrate)) {
        // The sender no longer follows the estimate, so what arrived is the better figure.
        bwe->ebw = last.recvrate;
        settle(bwe, 3, last.time);
    } else {
        bwe->ebw = scale(bwe->ebw, 1.1);
        ZLOG_INFO("Tuning up 2, ebw: %lld \n", static_cast<long long>(bwe->ebw));
    }
    // Restarts the wait whichever branch ran.
    bwe->tuneTime = last.time;
}

void balance(Bwe* bwe) {
    const StatSample& last = bwe->samples[bwe->count - 1];
    if (bwe->count <= 1 || last.time - bwe->balanceTime < static_cast<uint32_t>(bwe->balancePeriod))
        return;
    const int32_t lr = last.lossratio;
    if (bwe->step == 0) {
        // With a balancedLr of 100, loss must pass 120 to count as risen. With 3 the product is
        // also 3, and the floor of 50 below decides instead.
        const int32_t risen = saturate_i32(static_cast<int64_t>(bwe->balancedLr) * 6 / 5);
        if (lr > 600 || (lr > risen && lr > 50)) {
            bwe->ebw = last.recvrate;
            bwe->step = 2;
            bwe->balancePeriod = 20000;
        } else if (lr < 3) {
            // Loss between the two tests changes neither estimate nor step; only the wait starts
            // again.
            bwe->ebw = scale(bwe->ebw, 1.1);
            bwe->step = 1;
            bwe->balancePeriod = 3000;
        }
    } else if (bwe->step == 2) {
        // Loss is back to its settled level, so the estimate from before the drop returns.
        // Otherwise the lower rate stays for another 20000 ms.
        if (lr < 3 || lr <= bwe->balancedLr) {
            bwe->ebw = bwe->balancedEbw;
            bwe->step = 0;
            bwe->balancePeriod = 10000;
        }
    } else if (lr > 3 || sender_lags(bwe->ebw, last.sendrate)) {
        // The probe up has ended: settle a little below what was sent.
        bwe->ebw = back_off(last.sendrate);
        // Only ever raised here, so a probe that ended low does not reduce the rate a later
        // recovery returns to.
        if (bwe->ebw > bwe->balancedEbw) bwe->balancedEbw = bwe->ebw;
        bwe->step = 0;
        // Five minutes pass before the next decision, so a finished probe is not repeated at once.
        bwe->balancePeriod = 300000;
    } else {
        bwe->ebw = scale(bwe->ebw, 1.1);
    }
    bwe->balanceTime = last.time;
}

}  // namespace

StatSample MakeStatSample(uint32_t time, int64_t recvrate, int64_t lost, int64_t received,
                          uint32_t sbr) {
    StatSample sample = {};
    sample.time = time;
    sample.recvrate = recvrate;
    sample.sbr = sbr;
    const int64_t packets = lost + received;
    sample.lossratio = packets > 0 ? static_cast<int32_t>(mul_sat(lost, 1000) / packets) : 0;
    // With 900000 received per second, 10 packets lost and 90 received, lossratio is 100 and
    // sendrate 1000000.
    sample.sendrate = mul_sat(recvrate, 1000) / std::max<int64_t>(1, 1000 - sample.lossratio);
    return sample;
}

Bwe* BweCreate() {
    return new (std::nothrow) Bwe;
}

int32_t BweDestroy(Bwe* bwe) {
    delete bwe;
    return 0;
}

void BweSetMaxRate(Bwe* bwe, int32_t rate) {
    bwe->maxRate = rate;
}

int32_t PushStatSample(Bwe* bwe, const StatSample* sample) {
    std::lock_guard<std::mutex> guard(bwe->lock);
    if (bwe->count < kBweSamples) {
        bwe->samples[bwe->count++] = *sample;
    } else {
        // The ranges overlap, which memmove allows and memcpy does not.
        std::memmove(bwe->samples, bwe->samples + 1, sizeof(StatSample) * (kBweSamples - 1));
        bwe->samples[kBweSamples - 1] = *sample;
    }
    // Outlives the sample it came from: it does not fall when that sample is dropped.
    bwe->maxRxr = std::max(bwe->maxRxr, sample->recvrate);
    return 0;
}

int32_t EstimateBandwidth(Bwe* bwe) {
    std::lock_guard<std::mutex> guard(bwe->lock);
    // The state functions read samples[count - 1], which needs at least one sample.
    if (bwe->count == 0) return 0;
    // A step that changes the state takes effect at the next call; one call runs one state
    // function.
    switch (bwe->state) {
        case StateConverging:
            converge(bwe);
            break;
        case StateTuning:
            tune(bwe);
            break;
        case StateBalancing:
            balance(bwe);
            break;
    }
    return 0;
}

int SSCompareSendrate(const StatSample* a, const StatSample* b) {
    // Compared instead of subtracted, since a 64-bit difference may not fit the int result.
    return a->sendrate > b->sendrate ? 1 : (a->sendrate < b->sendrate ? -1 : 0);
}

int SSCompareLossratio(const StatSample* a, const StatSample* b) {
    return a->lossratio > b->lossratio ? 1 : (a->lossratio < b->lossratio ? -1 : 0);
}

void StatSampleSort(StatSample* samples, int32_t n, StatSampleCompare compare) {
    // With n of 0 or 1 the sort returns at once.
    quicksort(samples, 0, n - 1, compare);
}
