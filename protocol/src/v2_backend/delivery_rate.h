// Delivery-rate samples of one session, taken as the field's rate sampling takes them: each
// acknowledgement that confirms anything says how fast the path delivered it, over the larger
// of the time that data took to send and the time it took to be confirmed, so that a burst of
// confirmations that came late never reads above what was sent. A sender learns what arrived
// from its receiver's acknowledgements, whose reports name the newest packet of each channel
// that arrived, and keeps, per batch it sends (new blocks and repeats), what it knew then
// (SendMark); the packets sent before the newest whose blocks stay unconfirmed, beyond those
// its receiver may still hold unreported, were lost. A receiver
// measures what arrives between two of its own acknowledgements against the sender's send times
// in the data packets.
//
// Pure functions over plain records, no clock and no lock: times are microseconds of one
// monotonic clock, given by the caller, who keeps the records under a lock of its own.
#pragma once

#include <cstdint>

#include "zelt/zelt.h"

// One sample: what the path delivered and how fast.
struct DeliverySample {
    int64_t at = 0;        // when it was taken
    int64_t sentFrom = 0;  // the data it counts was sent from then (a receiver: no earlier)
    int64_t sentAt = 0;    // to then, when the newest of it was sent (a receiver: no earlier)
    int64_t rate = 0;      // bits per second delivered
    int64_t sendRate = 0;  // bits per second at which that data was sent; 0: not known
};

// What a sender knows of its receiver's confirmations.
struct DeliveryState {
    int64_t delivered = 0;     // bytes confirmed so far
    int64_t deliveredAt = 0;   // when the last of them was confirmed; 0: nothing sent yet
    int64_t newestSentAt = 0;  // when the newest confirmed data was sent
    int64_t newestSent = 0;    // bytes sent so far at that moment, repeats included
};

// A batch of blocks as it left on one channel, new ones and repeats alike: what the sender knew
// then. Channel packets are counted from the session's start, without the wire's wrap.
struct SendMark {
    int32_t channel = 0;
    int64_t packetsFrom = 0;  // the batch's first channel packet
    int64_t packetsEnd = 0;   // one past its last
    int64_t sentAt = 0;
    int64_t sent = 0;  // bytes sent so far, this batch included
    DeliveryState then;
};

// A sender's marks, oldest first, in a ring of fixed size. Batches of one channel less than a
// millisecond apart share a mark: the ring then covers at least its size in milliseconds.
class SendMarks {
public:
    static constexpr int kSize = 2048;
    static constexpr int64_t kMergeUsec = 1000;

    void Add(const SendMark& mark);
    // The mark of the batch that sent channel packet `packet`; null when the ring no longer
    // holds it or it was not sent.
    const SendMark* Find(int32_t channel, int64_t packet) const;

private:
    SendMark marks_[kSize];
    int first_ = 0;
    int count_ = 0;
};

// What one acknowledgement packet told a sender: its number, the highest packet each reported
// channel received (the wire's 16 bits), the blocks it confirmed anew, and whether it ends its
// round (the packets of one round share the number; the last holds a short bitmap chunk).
struct AckPiece {
    static constexpr int kChannels = 16;
    uint16_t number = 0;
    int reports = 0;
    int32_t channels[kChannels] = {};
    uint16_t highest[kChannels] = {};
    int64_t done = 0;
    // Blocks its receiver may hold that no report shows yet: packets the reports name whose
    // blocks are not confirmed, up to that many, are not lost (yet).
    int64_t withheld = 0;
    bool last = true;
};

// A sender's record of what it sent and what its receiver confirmed, per acknowledgement round:
// a round confirms some blocks, and its reports name the newest packet of each channel that
// arrived. The newest of those is the data the round's rate sample measures (new blocks and
// repeats alike); the packets sent up to them whose blocks stay unconfirmed were lost, beyond
// those the receiver withholds.
struct SenderDeliveries {
    DeliveryState state;
    SendMarks marks;
    int64_t sent[AckPiece::kChannels] = {};       // packets sent per channel
    int64_t confirmed[AckPiece::kChannels] = {};  // one past the newest reported per channel
    int64_t lost = 0;                             // packets found lost so far
    int64_t confirmedBlocks = 0;                  // blocks confirmed so far
    // Packets reported less blocks confirmed: the packets lost and those whose blocks the
    // receiver withholds (below 0 while its bitmap runs ahead of its reports).
    int64_t unconfirmed = 0;
    // The round being taken.
    bool open = false;
    uint16_t number = 0;
    int64_t reached[AckPiece::kChannels] = {};
    int64_t done = 0;
    int64_t withheld = 0;
};

// A batch of `packets` left on `channel` at `now`, its bytes moving the wire count from
// `sentBefore` to `sentAfter`. A sender's first batch starts its clock.
void MarkBatch(SenderDeliveries* d, int32_t channel, int64_t packets, int64_t sentBefore,
               int64_t sentAfter, int64_t now);

// An acknowledgement packet at `now` of a transfer in blocks of `blockSize` bytes. True, with
// *sample, when it closed a round (it was the round's last, or the first of a later round) whose
// confirmations measured the path; d->lost and d->confirmedBlocks count what the round showed.
bool TakeAckPiece(SenderDeliveries* d, const AckPiece& piece, int64_t blockSize, int64_t now,
                  DeliverySample* sample);

// `sample`, of data whose receiver last measured a round trip of `rtt` (microseconds; 0: none),
// becomes the latest of a session's record (option 14).
void PublishSample(ZeltDelivery* record, const DeliverySample& sample, int64_t rtt);

// A sender's acknowledgement packet (TakeAckPiece) into its session's record: the packets
// confirmed and lost so far, and the sample of a round it closed.
void TakeAckInto(SenderDeliveries* d, const AckPiece& piece, int64_t blockSize, int64_t now,
                 int64_t rtt, ZeltDelivery* record);

// What a receiver took in since its last sample. Send times are the sender's clock in
// milliseconds, as the data packets carry them.
struct ArrivalState {
    bool started = false;
    int64_t bytes = 0;    // payload since the last sample, repeats included
    int64_t packets = 0;  // the packets that brought it
    int64_t missed = 0;   // packets the channels' numbers show sent meanwhile that did not come
    int64_t lastArrival = 0;
    uint32_t lastSent = 0;
    int64_t fromArrival = 0;  // where the last sample ended
    uint32_t fromSent = 0;
    int64_t sampledAt = 0;  // when the last sample was taken; 0: none yet
};

// A data packet of `bytes` that the sender sent at `sentMs` arrived at `arrival`. The first one
// only starts the measure.
void NoteArrival(ArrivalState* state, int64_t arrival, uint32_t sentMs, int64_t bytes);

// A gap of `packets` in a channel's numbers (sent, not come); -1: one of them came late after
// all. The sender sent them too: a path that loses shows a send rate above what arrived.
void NoteMissed(ArrivalState* state, int64_t packets);

// The least span of a receiver's samples taken once an acknowledgement period `periodUsec`:
// half a period (the receiving thread takes datagrams in bursts, which even out over that
// long), and no less than 10 ms (arrivals are stamped to the millisecond).
int64_t LeastArrivalSpanUsec(int64_t periodUsec);

// The sample of what arrived since the last one, taken at `now`, with `at`, `rate` and
// `sendRate` filled (what arrived and what was missed, each missed packet the size of those that
// came): over the largest of the time it took to send, the time it took to arrive
// and the time since the last sample (arrivals are stamped as the receiving thread takes them,
// which it may do in bursts); the send rate over the time it took to send, or, when the data
// stopped coming for most of the time since the last sample (the sender went quiet: a
// transfer's tail, its disk), over that whole time: what was sent then, not a path delivering
// less than was sent. False when nothing measurable arrived, or over less than `leastSpan`.
// Starts the next measure.
bool TakeArrivals(ArrivalState* state, int64_t now, int64_t leastSpan, DeliverySample* sample);
