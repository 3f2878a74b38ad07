#include "v2_backend/v2_delivery.h"

#include <algorithm>
#include <mutex>

#include "blocks/bitmap.h"
#include "v2_backend/delivery_rate.h"
#include "v2_backend/mapped_memory.h"
#include "v2_backend/v2_packet.h"
#include "v2_backend/v2_seqno.h"
#include "v2_backend/v2_session.h"
#include "zsys/ostime.h"

namespace {

constexpr int64_t kUsecPerMs = 1000;
constexpr int64_t kLeastSamplePeriodMs = 10;
// A receiver reports its bitmap up to the byte of its newest block, not that byte (8 blocks),
// and its reports may name a packet whose block it is still taking in (another thread).
constexpr int64_t kWithheldBlocks = 8 + 1;

int64_t Micros(const timeval& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

// A time of the session clock on the delivery clock.
int64_t SessionMicros(const ZeltSession* session, uint32_t ms) {
    return Micros(session->clockBase) + static_cast<int64_t>(ms) * kUsecPerMs;
}

// The round trip the receiver measured last (a sender has it from its reports), the largest
// over channels.
int64_t MeasuredRtt(const ZeltSession* session) {
    int32_t rtt = 0;
    const int span = session->statSpan.load();
    for (int c = 0; c < span; ++c) rtt = std::max(rtt, session->stats[c].rtt.load());
    return static_cast<int64_t>(rtt) * kUsecPerMs;
}

}  // namespace

int64_t DeliveryClock() {
    timeval now;
    TimeNow(&now);
    return Micros(now);
}

void NoteSentBatch(ZeltSession* session, int32_t channel, int64_t packets, int64_t sentBefore,
                   int64_t sentAfter) {
    const int64_t now = DeliveryClock();
    std::lock_guard<std::mutex> guard(session->deliveryLock);
    if (!session->sentDeliveries) {
        session->sentDeliveries = NewMapped<SenderDeliveries>();
        if (!session->sentDeliveries) return;
    }
    MarkBatch(session->sentDeliveries, channel, packets, sentBefore, sentAfter, now);
}

void NoteConfirmed(ZeltSession* session, const AckView& view, const BitmapNews& news) {
    AckPiece piece;
    piece.number = view.ackNumber;
    for (int i = 0; i < view.reportCount && piece.reports < AckPiece::kChannels; ++i) {
        piece.channels[piece.reports] = view.reports[i].channel;
        piece.highest[piece.reports++] = view.reports[i].maxSeq;
    }
    piece.done = news.done;
    piece.withheld = kWithheldBlocks;
    // A round's chunks are whole but for its last (or its only one, finished or empty).
    piece.last = !view.hasBitmap || view.bitmap.finished || view.bitmap.length < kAckChunkBytes;
    const int64_t now = DeliveryClock();
    std::lock_guard<std::mutex> guard(session->deliveryLock);
    if (session->sentDeliveries)
        TakeAckInto(session->sentDeliveries, piece, session->blockSize, now, MeasuredRtt(session),
                    &session->published);
}

void NoteDataPacket(ZeltSession* session, const DataHeader* block, int32_t rtt) {
    ArrivalState& arrivals = session->arrivals;
    const bool first = arrivals.bytes == 0;
    NoteArrival(&arrivals, SessionMicros(session, block->arrivalTime), block->sendTime,
                block->payloadLength);
    ++session->arrivedPackets;
    if (first) session->echoFirst = session->echoNewest = block->ackNumber;
    if (seqnoCompare(block->ackNumber, session->echoNewest) > 0)
        session->echoNewest = block->ackNumber;
    if (rtt >= 0) session->echoRtt = rtt;
}

uint32_t ArrivalSamplePeriodMs(const ZeltSession* session, uint32_t ackPeriodMs) {
    const int64_t rttMs = MeasuredRtt(session) / kUsecPerMs;
    if (!session->paced || rttMs <= 0) return ackPeriodMs;
    return static_cast<uint32_t>(
        std::min<int64_t>(std::max(rttMs, kLeastSamplePeriodMs), ackPeriodMs));
}

void SampleArrivals(ZeltSession* session, uint32_t now, uint32_t periodMs) {
    DeliverySample sample;
    if (!TakeArrivals(&session->arrivals, SessionMicros(session, now),
                      LeastArrivalSpanUsec(static_cast<int64_t>(periodMs) * kUsecPerMs), &sample))
        return;
    // The data was sent after its sender took the acknowledgements it echoes.
    uint32_t first = 0, newest = 0;
    if (getAckSendTime(&session->ackRing, session->echoFirst, &first) == 0 &&
        getAckSendTime(&session->ackRing, session->echoNewest, &newest) == 0) {
        sample.sentFrom = SessionMicros(session, first);
        sample.sentAt = SessionMicros(session, newest);
    }
    const int64_t rtt =
        session->echoRtt >= 0 ? session->echoRtt * kUsecPerMs : MeasuredRtt(session);
    session->echoRtt = -1;
    std::lock_guard<std::mutex> guard(session->deliveryLock);
    session->published.delivered = session->arrivedPackets;
    session->published.lost = std::max<int64_t>(0, session->lostTotal - session->arrivedLate);
    PublishSample(&session->published, sample, rtt);
}

void ReadDelivery(ZeltSession* session, ZeltDelivery* out) {
    std::lock_guard<std::mutex> guard(session->deliveryLock);
    *out = session->published;
    out->now = DeliveryClock();
}
