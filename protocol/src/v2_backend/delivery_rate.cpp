#include "v2_backend/delivery_rate.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr int64_t kUsecPerSecond = 1000000;
// A sample spans at least this long (microseconds): what came within less is one burst,
// whose rate says nothing.
constexpr int64_t kLeastSpanUsec = 1000;
constexpr int64_t kLeastArrivalSpanUsec = 10000;
// A receiver's data that was sent and came within less than this part of the time since its
// last sample shows a sender that went quiet for the rest of it.
constexpr int64_t kQuietPart = 2;

int64_t BitsPerSecond(int64_t bytes, int64_t usec) {
    return usec > 0 ? bytes * 8 * kUsecPerSecond / usec : 0;
}

// Confirmations of `bytes` more at `now`, the newest of them sent in `newest` (null: not known):
// the state moves on; true, with *sample, when they measured the path.
bool Sample(DeliveryState* state, int64_t bytes, const SendMark* newest, int64_t now,
            DeliverySample* sample) {
    state->delivered += bytes;
    bool took = false;
    if (newest) {
        const DeliveryState& then = newest->then;
        const int64_t sendUsec = newest->sentAt - then.newestSentAt;
        const int64_t span = std::max(sendUsec, now - then.deliveredAt);
        if (span >= kLeastSpanUsec) {
            sample->at = now;
            sample->sentFrom = then.newestSentAt;
            sample->sentAt = newest->sentAt;
            sample->rate = BitsPerSecond(state->delivered - then.delivered, span);
            // Data sent before the first confirmation came: its confirmation took a round
            // trip more than its sending, which says nothing of the path's rate.
            sample->sendRate = then.deliveredAt == then.newestSentAt
                                   ? 0
                                   : BitsPerSecond(newest->sent - then.newestSent, sendUsec);
            took = true;
        }
        state->newestSentAt = newest->sentAt;
        state->newestSent = newest->sent;
    }
    state->deliveredAt = now;
    return took;
}

// The round being taken ends at `now`: the packets its reports reached anew that confirmed no
// block were lost (a repeat of a block that had arrived counts so too) unless their receiver
// withholds them, and what it confirmed, measured from the newest of them, is a sample.
bool CloseRound(SenderDeliveries* d, int64_t blockSize, int64_t now, DeliverySample* sample) {
    d->open = false;
    const SendMark* newest = nullptr;
    int64_t reported = 0;
    for (int c = 0; c < AckPiece::kChannels; ++c) {
        if (d->reached[c] <= d->confirmed[c]) continue;
        reported += d->reached[c] - d->confirmed[c];
        d->confirmed[c] = d->reached[c];
        const SendMark* mark = d->marks.Find(c, d->reached[c] - 1);
        if (mark && (!newest || mark->sentAt > newest->sentAt)) newest = mark;
    }
    d->confirmedBlocks += d->done;
    // A receiver reads its channels' newest packets before its bitmap: blocks that arrived in
    // between are confirmed a round before their packets are reported, and count against the
    // next round's. What it withholds is confirmed by a later round: no more is lost than the
    // packets still unconfirmed beyond it.
    d->unconfirmed += reported - d->done;
    d->lost = std::max(d->lost, d->unconfirmed - d->withheld);
    return d->done > 0 && Sample(&d->state, d->done * blockSize, newest, now, sample);
}

}  // namespace

void MarkBatch(SenderDeliveries* d, int32_t channel, int64_t packets, int64_t sentBefore,
               int64_t sentAfter, int64_t now) {
    if (channel < 0 || channel >= AckPiece::kChannels || packets <= 0) return;
    DeliveryState& state = d->state;
    if (state.deliveredAt == 0) {
        state.deliveredAt = now;
        state.newestSentAt = now;
        state.newestSent = sentBefore;
    }
    d->sent[channel] += packets;
    d->marks.Add(
        SendMark{channel, d->sent[channel] - packets, d->sent[channel], now, sentAfter, state});
}

bool TakeAckPiece(SenderDeliveries* d, const AckPiece& piece, int64_t blockSize, int64_t now,
                  DeliverySample* sample) {
    bool took = d->open && piece.number != d->number && CloseRound(d, blockSize, now, sample);
    if (!d->open) {
        d->open = true;
        d->number = piece.number;
        d->done = 0;
        d->withheld = 0;
        std::copy(std::begin(d->confirmed), std::end(d->confirmed), std::begin(d->reached));
    }
    for (int r = 0; r < std::min(piece.reports, AckPiece::kChannels); ++r) {
        const int32_t c = piece.channels[r];
        // A channel that has received nothing yet names packet 0 too: its packet 0 counts
        // once a later one is named.
        if (c < 0 || c >= AckPiece::kChannels || d->sent[c] == 0 ||
            (d->reached[c] == 0 && piece.highest[r] == 0))
            continue;
        // The newest packet of the channel within the wire's 16 bits of the newest sent.
        const int64_t newest = d->sent[c] - 1;
        const int64_t packet =
            newest - static_cast<uint16_t>(static_cast<uint16_t>(newest) - piece.highest[r]);
        d->reached[c] = std::max(d->reached[c], packet + 1);
    }
    d->done += std::max<int64_t>(piece.done, 0);
    d->withheld = std::max(d->withheld, piece.withheld);
    if (piece.last) took = CloseRound(d, blockSize, now, sample) || took;
    return took;
}

void PublishSample(ZeltDelivery* record, const DeliverySample& sample, int64_t rtt) {
    ++record->samples;
    record->at = sample.at;
    record->sentFrom = sample.sentFrom;
    record->sentAt = sample.sentAt;
    record->rate = sample.rate;
    record->sendRate = sample.sendRate;
    record->rtt = rtt;
}

void TakeAckInto(SenderDeliveries* d, const AckPiece& piece, int64_t blockSize, int64_t now,
                 int64_t rtt, ZeltDelivery* record) {
    DeliverySample sample;
    const bool took = TakeAckPiece(d, piece, blockSize, now, &sample);
    record->delivered = d->confirmedBlocks;
    record->lost = d->lost;
    if (took) PublishSample(record, sample, rtt);
}

void SendMarks::Add(const SendMark& mark) {
    if (count_ > 0) {
        SendMark& last = marks_[(first_ + count_ - 1) % kSize];
        if (last.channel == mark.channel && last.packetsEnd == mark.packetsFrom &&
            mark.sentAt - last.sentAt < kMergeUsec) {
            last.packetsEnd = mark.packetsEnd;
            last.sentAt = mark.sentAt;
            last.sent = mark.sent;
            return;
        }
    }
    if (count_ == kSize) {
        first_ = (first_ + 1) % kSize;
        --count_;
    }
    marks_[(first_ + count_) % kSize] = mark;
    ++count_;
}

const SendMark* SendMarks::Find(int32_t channel, int64_t packet) const {
    // The packets a report names were sent about a round trip ago: the newest marks first.
    for (int i = count_ - 1; i >= 0; --i) {
        const SendMark& mark = marks_[(first_ + i) % kSize];
        if (mark.channel != channel) continue;
        if (packet >= mark.packetsEnd) return nullptr;
        if (packet >= mark.packetsFrom) return &mark;
    }
    return nullptr;
}

void NoteArrival(ArrivalState* state, int64_t arrival, uint32_t sentMs, int64_t bytes) {
    if (!state->started) {
        state->started = true;
        state->fromArrival = state->lastArrival = arrival;
        state->fromSent = state->lastSent = sentMs;
        return;
    }
    state->bytes += bytes;
    ++state->packets;
    state->lastArrival = std::max(state->lastArrival, arrival);
    if (static_cast<int32_t>(sentMs - state->lastSent) > 0) state->lastSent = sentMs;
}

void NoteMissed(ArrivalState* state, int64_t packets) {
    if (state->started) state->missed += packets;
}

int64_t LeastArrivalSpanUsec(int64_t periodUsec) {
    return std::max(periodUsec / 2, kLeastArrivalSpanUsec);
}

bool TakeArrivals(ArrivalState* state, int64_t now, int64_t leastSpan, DeliverySample* sample) {
    if (state->bytes <= 0) return false;
    const int64_t arrivalUsec = state->lastArrival - state->fromArrival;
    const int64_t sendUsec = static_cast<int64_t>(state->lastSent - state->fromSent) * 1000;
    const int64_t sinceUsec = state->sampledAt > 0 ? now - state->sampledAt : 0;
    const int64_t span = std::max({arrivalUsec, sendUsec, sinceUsec});
    if (span < leastSpan) return false;
    state->sampledAt = now;
    sample->at = now;
    sample->rate = BitsPerSecond(state->bytes, span);
    const int64_t missed = std::max<int64_t>(state->missed, 0);
    const bool quiet = sinceUsec > kQuietPart * std::max(arrivalUsec, sendUsec);
    sample->sendRate =
        BitsPerSecond(state->bytes + state->bytes * missed / std::max<int64_t>(state->packets, 1),
                      quiet ? sinceUsec : sendUsec);
    state->fromArrival = state->lastArrival;
    state->fromSent = state->lastSent;
    state->bytes = state->packets = state->missed = 0;
    return true;
}
