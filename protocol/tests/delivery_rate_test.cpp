// Delivery-rate samples: a sender's from its acknowledgements, a receiver's from what arrives.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "v2_backend/delivery_rate.h"

namespace {

constexpr int64_t kMs = 1000;       // microseconds
constexpr int64_t kBlock = 1000;    // bytes
constexpr int64_t kMbit = 1000000;  // bits per second

// A sender of 1000-byte blocks, one packet each, on channel 0: sends batches and takes
// acknowledgements of one packet a round.
struct Sender {
    SenderDeliveries d;
    int64_t sent = 0;
    int64_t packets = 0;
    uint16_t number = 0;

    void Send(int64_t atMs, int64_t blocks, int32_t channel = 0) {
        const int64_t before = sent;
        sent += blocks * kBlock;
        packets += blocks;
        MarkBatch(&d, channel, blocks, before, sent, atMs * kMs);
    }
    // `perMs` blocks every ms from where it stopped to before `toMs`.
    void SendUntil(int64_t toMs, int64_t perMs = 1) {
        for (; nextMs < toMs; ++nextMs) Send(nextMs, perMs);
    }
    int64_t nextMs = 0;
    // An acknowledgement round at `atMs` confirming `blocks` more, channel 0's newest packet
    // that arrived being `newest` and, unless -1, channel 1's `newestOnOne`.
    std::optional<DeliverySample> Ack(int64_t atMs, int64_t blocks, int64_t newest,
                                      int64_t newestOnOne = -1, int64_t withheld = 0) {
        AckPiece piece;
        piece.number = number++;
        piece.reports = newestOnOne < 0 ? 1 : 2;
        piece.highest[0] = static_cast<uint16_t>(newest);
        piece.channels[1] = 1;
        piece.highest[1] = static_cast<uint16_t>(newestOnOne);
        piece.done = blocks;
        piece.withheld = withheld;
        DeliverySample sample;
        if (!TakeAckPiece(&d, piece, kBlock, atMs * kMs, &sample)) return std::nullopt;
        return sample;
    }
};

void ExpectSample(const std::optional<DeliverySample>& sample, int64_t rate, int64_t sendRate,
                  int64_t sentAt) {
    ASSERT_EQ(sample.has_value(), rate > 0);
    if (!sample) return;
    EXPECT_NEAR(sample->rate, rate, rate / 100);
    EXPECT_NEAR(sample->sendRate, sendRate, sendRate / 100);
    EXPECT_EQ(sample->sentAt, sentAt);
}

}  // namespace

// Each row ends with the acknowledgement whose sample is checked; packet p of a steady sender
// of one a millisecond leaves at p ms.
TEST(DeliveryRate, ASendersSampleReadsWhatThePathDeliveredNeverMoreThanWasSent) {
    struct Case {
        const char* what;
        std::optional<DeliverySample> (*run)(Sender*);
        int64_t rate, sendRate, sentAt;  // rate 0: no sample
    } cases[] = {
        {"steady at 8 Mbit/s, acknowledged every 100 ms a round trip of 51 ms later",
         [](Sender* s) {
             for (int64_t at = 100; at < 400; at += 100) {
                 s->SendUntil(at);
                 s->Ack(at, at == 100 ? 50 : 100, at - 51);
             }
             s->SendUntil(400);
             return s->Ack(400, 100, 349);
         },
         8 * kMbit, 8 * kMbit, 349 * kMs},
        {"late confirmations in a burst: 200 ms of sending confirmed 11 ms after the "
         "acknowledgement before (not 145 Mbit/s)",
         [](Sender* s) {
             s->SendUntil(150);
             s->Ack(150, 101, 100);
             s->SendUntil(299);
             s->Ack(299, 1, 100);  // nothing newer arrived: the confirmations stalled
             s->SendUntil(301);
             return s->Ack(310, 200, 300);
         },
         8 * kMbit, 8 * kMbit, 300 * kMs},
        {"a queue: sent at 16 Mbit/s, the link delivers 8",
         [](Sender* s) {
             // The link delivers one packet a millisecond: packet p arrives at p + 25 ms, and
             // each acknowledgement confirms what arrived.
             for (int64_t at = 200; at < 600; at += 200) {
                 s->SendUntil(at, 2);
                 s->Ack(at, at == 200 ? 176 : 200, at - 25);
             }
             s->SendUntil(600, 2);
             return s->Ack(600, 200, 575);
         },
         8 * kMbit, 16 * kMbit, 287 * kMs},
        {"repeats measure as new blocks do: a sender that only repeats after a loss",
         [](Sender* s) {
             s->SendUntil(100);
             s->Ack(100, 50, 49);
             s->SendUntil(200);
             s->Ack(200, 50, 149);  // 50 of packets 50-149 lost
             s->SendUntil(400);     // repeats of them, and of what the path loses again
             return s->Ack(400, 100, 349);
         },
         4 * kMbit, 8 * kMbit, 349 * kMs},
        {"a round that reaches no newer packet measures nothing",
         [](Sender* s) {
             s->SendUntil(100);
             s->Ack(100, 50, 49);
             return s->Ack(150, 1, 49);
         },
         0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sender sender;
        ExpectSample(c.run(&sender), c.rate, c.sendRate, c.sentAt);
    }
}

// The packets a round's reports passed whose blocks stay unconfirmed are lost, repeats included,
// beyond the blocks the receiver withholds (its newest bitmap byte): never a packet that had not
// arrived yet, nor one whose block a later round confirms. Each row's acknowledgements are
// checked against the count of lost packets after each.
TEST(DeliveryRate, ASenderCountsLostOnlyThePacketsWhoseBlocksStayUnconfirmed) {
    struct Ack {
        int64_t sendUntilMs, atMs, blocks, newest, newestOnOne, lost;
    };
    struct Case {
        const char* what;
        int64_t withheld;
        std::vector<Ack> acks;
        int64_t channelOneAtMs = -1;  // 10 packets on channel 1 at that time
    } cases[] = {
        {"20 of packets 0-49 lost: counted at once beyond the 8 withheld, and their repeats' "
         "confirmations explain nothing",
         8,
         {{100, 100, 30, 49, -1, 12}, {150, 160, 50, 99, -1, 12}, {200, 220, 50, 149, -1, 12}}},
        {"the receiver withholds its newest bitmap byte, round after round",
         8,
         {{100, 100, 45, 49, -1, 0},
          {150, 150, 48, 99, -1, 0},
          {200, 200, 52, 149, -1, 0},
          {250, 250, 47, 199, -1, 0}}},
        {"the bitmap ahead of the reports: blocks confirmed before their packets are reported",
         0,
         {{100, 100, 60, 49, -1, 0},
          {150, 150, 40, 99, -1, 0},
          {200, 200, 50, 149, -1, 0},
          {250, 250, 40, 199, -1, 10}}},
        {"a channel that has received nothing yet names packet 0 as its newest",
         0,
         {{100, 50, 40, 39, 0, 0}, {150, 100, 70, 99, 9, 0}, {200, 200, 50, 149, 9, 0}},
         45},
        {"a channel whose packet 0 was lost",
         0,
         {{100, 50, 40, 39, 0, 0}, {150, 100, 69, 99, 9, 1}, {200, 200, 50, 149, 9, 1}},
         45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sender s;
        for (const Ack& ack : c.acks) {
            if (c.channelOneAtMs >= 0 && s.nextMs <= c.channelOneAtMs &&
                ack.sendUntilMs > c.channelOneAtMs) {
                s.SendUntil(c.channelOneAtMs);
                s.Send(c.channelOneAtMs, 10, 1);
            }
            s.SendUntil(ack.sendUntilMs);
            s.Ack(ack.atMs, ack.blocks, ack.newest, ack.newestOnOne, c.withheld);
            EXPECT_EQ(s.d.lost, ack.lost) << "after the acknowledgement at " << ack.atMs << " ms";
        }
    }
}

// A round of several acknowledgement packets is taken whole, at its last (one whose chunk is
// short) or at the next round's first.
TEST(DeliveryRate, ASenderTakesARoundOfSeveralAcknowledgementPacketsWhole) {
    Sender s;
    s.SendUntil(200);
    s.Ack(100, 50, 49);
    // A round of two packets: its chunks confirm 30 and 20 of packets 50-99.
    AckPiece piece;
    piece.number = s.number++;
    piece.reports = 1;
    piece.highest[0] = 99;
    piece.done = 30;
    piece.last = false;
    DeliverySample sample;
    EXPECT_FALSE(TakeAckPiece(&s.d, piece, kBlock, 200 * kMs, &sample)) << "the round goes on";
    piece.done = 20;
    piece.last = true;
    EXPECT_TRUE(TakeAckPiece(&s.d, piece, kBlock, 200 * kMs, &sample));
    EXPECT_EQ(sample.sentAt, 99 * kMs);

    // A round whose last chunk was whole ends at the next round's first packet.
    piece.number = s.number++;
    piece.highest[0] = 129;
    piece.done = 30;
    piece.last = false;
    EXPECT_FALSE(TakeAckPiece(&s.d, piece, kBlock, 300 * kMs, &sample));
    piece.number = s.number++;
    piece.highest[0] = 149;
    piece.done = 15;
    EXPECT_TRUE(TakeAckPiece(&s.d, piece, kBlock, 320 * kMs, &sample));
    EXPECT_EQ(sample.sentAt, 129 * kMs);
    EXPECT_EQ(s.d.confirmedBlocks, 50 + 50 + 30) << "the open round's not yet";
}

// A channel's packet numbers wrap at 16 bits on the wire: a report names the newest packet within
// 65536 of the newest sent; a channel's packets are found among another's.
TEST(DeliveryRate, MarksFindTheBatchThatSentAPacketPastTheWiresWrap) {
    Sender s;
    for (int64_t ms = 0; ms < 100; ++ms) {
        s.Send(ms, 1000);
        s.Send(ms, 10, 1);
    }
    ASSERT_NE(s.d.marks.Find(0, 70000), nullptr);
    EXPECT_EQ(s.d.marks.Find(0, 70000)->sentAt, 70 * kMs);
    EXPECT_EQ(s.d.marks.Find(1, 705)->sentAt, 70 * kMs);
    EXPECT_EQ(s.d.marks.Find(0, 100000), nullptr) << "not sent yet";
    const auto sample = s.Ack(150, 70001, 70000 % 65536);
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(sample->sentAt, 70 * kMs);
    EXPECT_EQ(s.d.lost, 0);
    for (int64_t ms = 100; ms < 100 + SendMarks::kSize; ++ms) s.Send(ms, 1, ms % 2);
    EXPECT_EQ(s.d.marks.Find(0, 99000), nullptr) << "its mark left the ring";
}

// A receiver: what arrived since its last sample, against when the sender sent it and what the
// channels' numbers show it sent.
TEST(DeliveryRate, AReceiversSampleReadsWhatArrivedAgainstWhatWasSent) {
    struct Case {
        const char* what;
        int64_t packets;
        int64_t sentEveryMs;     // the sender's spacing
        int64_t arrivedEveryUs;  // the arrivals' spacing
        uint32_t firstSentMs;
        int64_t rate, sendRate;
        int64_t missedAfterEach = 0;  // packets lost after each that came
        bool lateAfterEach = false;   // and each of them came late after all
        int64_t quietUs = -1;  // a sample came just before the first arrival, and this one this
                               // long after the last; -1: the first sample, taken at 2 s
    } cases[] = {
        {"as sent: 8 Mbit/s", 201, 1, 1000, 5000, 8 * kMbit, 8 * kMbit},
        {"a queue: arrivals spread over twice the time", 201, 1, 2000, 5000, 4 * kMbit, 8 * kMbit},
        {"a burst after a delay fell: 200 ms of sending arrived within 20 ms", 201, 1, 100, 5000,
         8 * kMbit, 8 * kMbit},
        {"the sender's clock wraps", 201, 1, 1000, UINT32_MAX - 50, 8 * kMbit, 8 * kMbit},
        {"two of three lost: sent at three times what arrived", 201, 1, 1000, 5000, 8 * kMbit,
         24 * kMbit, 2},
        {"reordered, not lost", 201, 1, 1000, 5000, 8 * kMbit, 8 * kMbit, 1, true},
        // A transfer's tail: what came tells what was sent, not a path that delivers less.
        {"the sender went quiet: 20 ms of sending, then nothing for 180 ms", 21, 1, 1000, 5000,
         800000, 800000, 0, false, 180000},
        {"a queue, the sample 20 ms after the last arrival", 201, 1, 2000, 5000, 3809523, 8 * kMbit,
         0, false, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArrivalState state;
        DeliverySample sample;
        for (int64_t i = 0; i < c.packets; ++i) {
            NoteArrival(&state, 1000000 + i * c.arrivedEveryUs,
                        c.firstSentMs + static_cast<uint32_t>(i * c.sentEveryMs), kBlock);
            NoteMissed(&state, c.missedAfterEach);
            for (int64_t late = 0; c.lateAfterEach && late < c.missedAfterEach; ++late)
                NoteMissed(&state, -1);
        }
        int64_t at = 2000000;
        if (c.quietUs >= 0) {
            state.sampledAt = 1000000;
            at = state.lastArrival + c.quietUs;
        }
        ASSERT_TRUE(TakeArrivals(&state, at, LeastArrivalSpanUsec(200000), &sample));
        EXPECT_NEAR(sample.rate, c.rate, c.rate / 100);
        EXPECT_NEAR(sample.sendRate, c.sendRate, c.sendRate / 100);
        EXPECT_FALSE(TakeArrivals(&state, at, LeastArrivalSpanUsec(200000), &sample))
            << "nothing new since";
    }
}
