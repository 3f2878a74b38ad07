// A UDP session's delivery samples (option 14): a sender marks each batch as it leaves and
// samples at each acknowledgement round that confirms anything, counting the packets the rounds'
// reports reached whose blocks stay unconfirmed, beyond those a receiver withholds, as lost; a
// receiver notes each data packet and samples at each of its acknowledgement rounds. The sample
// math is delivery_rate's; this keeps its records in the session, apart from the sending and
// receiving paths.
#pragma once

#include <cstdint>

struct ZeltSession;
struct AckView;
struct BitmapNews;
struct DataHeader;
struct ZeltDelivery;

// The protocol's monotonic clock in microseconds, the same for every session of the process.
int64_t DeliveryClock();

// Sender: a batch of `packets` left on `channel`, its bytes moving the wire count from
// `sentBefore` to `sentAfter`. The sending thread's.
void NoteSentBatch(ZeltSession* session, int32_t channel, int64_t packets, int64_t sentBefore,
                   int64_t sentAfter);

// Sender: an acknowledgement packet `view` confirmed `news`; samples its round once the round
// is whole. The acknowledgement handler's.
void NoteConfirmed(ZeltSession* session, const AckView& view, const BitmapNews& news);

// Receiver: a data packet of this session arrived, whose echo timed a round trip of `rtt` ms
// (-1: none). statsLock is held.
void NoteDataPacket(ZeltSession* session, const DataHeader* block, int32_t rtt);

// Receiver: how often it samples what arrives, its acknowledgement rounds being `ackPeriodMs`
// apart: a paced receiver's caller learns of a queue or a loss a round trip after its sender
// made it, not as much as a period later (samples cost nothing on the wire), every 10 ms at
// most (unless its rounds come more often); once each round otherwise, and before a round trip
// was timed.
uint32_t ArrivalSamplePeriodMs(const ZeltSession* session, uint32_t ackPeriodMs);

// Receiver: samples what arrived since its last sample, at `now` on the session clock, its
// samples `periodMs` apart (statsLock held).
void SampleArrivals(ZeltSession* session, uint32_t now, uint32_t periodMs);

// Option 14's value now.
void ReadDelivery(ZeltSession* session, ZeltDelivery* out);
