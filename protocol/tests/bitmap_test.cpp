#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "blocks/bitmap.h"
#include "zelt/zelt_error.h"

namespace {

struct ListDeleter {
    void operator()(BitmapList* l) const { DestroyBitmapList(l); }
};
using List = std::unique_ptr<BitmapList, ListDeleter>;

List make(int64_t fileSize, int64_t offset = 0, int32_t blockSize = 992) {
    return List(CreateBitmapList(fileSize, offset, blockSize, 0));
}

constexpr int32_t kBs = 992;

}  // namespace

TEST(BitmapList, GeometryFollowsFileSizeOffsetAndBlockSize) {
    struct Case {
        int64_t fileSize, offset;
        int32_t blockSize;
        uint32_t totalBits, bitmapBytes;
        int32_t firstBlock, buckets, lastBucketBytes;
    };
    const Case cases[] = {
        {kBs, 0, kBs, 1, 1, 0, 1, 1},
        {kBs * 8, 0, kBs, 8, 1, 0, 1, 1},
        {kBs * 9, 0, kBs, 9, 2, 0, 1, 2},
        {kBs * 9 - 1, 0, kBs, 9, 2, 0, 1, 2},
        {int64_t{kBs} * 12801, 0, kBs, 12801, 1601, 0, 3, 1},
        {10000, 2000, 1000, 8, 1, 2, 1, 1},
        {10000, 2500, 1000, 8, 1, 2, 1, 1},  // the list starts at the block holding offset
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileSize);
        List list = make(c.fileSize, c.offset, c.blockSize);
        ASSERT_NE(nullptr, list);
        EXPECT_EQ(c.totalBits, list->totalBits);
        EXPECT_EQ(c.bitmapBytes, list->bitmapBytes);
        EXPECT_EQ(c.firstBlock, list->firstBlock);
        ASSERT_EQ(c.buckets, list->bucketCount);
        EXPECT_EQ(c.lastBucketBytes, list->buckets[c.buckets - 1].bytes);
        EXPECT_EQ((c.buckets - 1) * 6400, list->buckets[c.buckets - 1].firstBit);
        EXPECT_EQ(2000u, list->rtmo);
        EXPECT_EQ(-1, list->resendBucket);
    }
    List empty = make(0, 0, 0);
    ASSERT_NE(nullptr, empty);  // the form a resume file is loaded into
    EXPECT_EQ(nullptr, empty->bits);
    EXPECT_EQ(nullptr, make(100, 100, 10));            // nothing to cover
    EXPECT_EQ(nullptr, make(100, 0, 0));               // no block size
    EXPECT_EQ(nullptr, make(int64_t{1} << 40, 0, 1));  // more blocks than 32 bits count
}

TEST(BitmapList, ReceiverSetsAndClearsBitsInsideTheListOnly) {
    List list = make(kBs * 20);
    EXPECT_EQ(1, BitmapListSetBit(list.get(), 3));
    EXPECT_EQ(0, BitmapListSetBit(list.get(), 3));
    EXPECT_EQ(1u, list->bitsCount);
    EXPECT_EQ(0x10, list->bits[0]);  // most significant bit first
    EXPECT_EQ(0, BitmapListSetBit(list.get(), -1));
    EXPECT_EQ(0, BitmapListSetBit(list.get(), 20));  // past the last block
    EXPECT_EQ(0, BitmapListSetBit(list.get(), 23));  // padding bit of the last byte
    EXPECT_EQ(0, list->bits[2]);
    EXPECT_EQ(0, BitmapListClearBit(list.get(), 4));
    EXPECT_EQ(0, BitmapListClearBit(list.get(), 1 << 30));

    for (int b = 0; b < 8; b++) BitmapListSetBit(list.get(), b);
    EXPECT_EQ(0, list->posFirst);  // the reported extent has not passed byte 0 yet
    EXPECT_EQ(0, list->posEnd);
    EXPECT_EQ(1, BitmapListSetBit(list.get(), 8));
    EXPECT_EQ(1, list->posEnd);
    EXPECT_EQ(1, list->posFirst);
    EXPECT_EQ(1, BitmapListSetBit(list.get(), 17));
    EXPECT_EQ(2, list->posEnd);
    EXPECT_EQ(8 + 1, BitmapListGetCount(list.get()));  // byte 2 is not reported yet
    EXPECT_EQ(8, BitmapListGetFirstBitIndex(list.get()));

    uint8_t* bytes = nullptr;
    int64_t first = -1;
    ASSERT_EQ(1, BitmapListGetValidBitmap(list.get(), &bytes, &first));
    EXPECT_EQ(0x80, bytes[0]);
    EXPECT_EQ(8, first);
    delete[] bytes;

    EXPECT_EQ(1, BitmapListClearBit(list.get(), 2));
    EXPECT_EQ(0, list->posFirst);
    EXPECT_EQ(9u, list->bitsCount);
    EXPECT_FALSE(BitmapListCheckCompleted(list.get()));

    List offsetList = make(kBs * 20, kBs * 16);
    EXPECT_EQ(0, BitmapListSetBit(offsetList.get(), 15));  // before the list's first block
    EXPECT_EQ(1, BitmapListSetBit(offsetList.get(), 16));
    EXPECT_EQ(0x80, offsetList->bits[0]);
}

TEST(BitmapList, SenderMergesReportsWithinTheBitmap) {
    List list = make(kBs * 24);  // three bitmap bytes
    const uint8_t two[2] = {0xFF, 0x0F};
    EXPECT_EQ(0, BitmapListUpdateInfo(list.get(), two, 2, 8));  // ends exactly at the end
    EXPECT_EQ(0x0F, list->bits[2]);
    EXPECT_EQ(3, list->posEnd);
    EXPECT_EQ(0, list->posFirst);  // byte 0 is still empty
    EXPECT_EQ(ZELT_E_BITMAP_RANGE,
              BitmapListUpdateInfo(list.get(), two, 2, 16));  // one byte too many
    EXPECT_EQ(ZELT_E_BITMAP_RANGE, BitmapListUpdateInfo(list.get(), two, 1, -8));
    EXPECT_EQ(ZELT_E_BITMAP_RANGE, BitmapListUpdateInfo(list.get(), two, -1, 0));
    const uint8_t one[1] = {0x01};
    EXPECT_EQ(0, BitmapListUpdateInfo(list.get(), one, 1, 8));  // replaces, does not OR
    EXPECT_EQ(0x01, list->bits[1]);
    const uint8_t full[1] = {0xFF};
    EXPECT_EQ(0, BitmapListUpdateInfo(list.get(), full, 1, 0));
    EXPECT_EQ(1, list->posFirst);

    EXPECT_EQ(0, BitmapListUpdateFirstIndex(list.get(), 15));
    EXPECT_EQ(2, list->posFirst);
    EXPECT_FALSE(BitmapListCheckCompleted(list.get()));
    EXPECT_EQ(0, BitmapListUpdateFirstIndex(list.get(), 1000));  // past the end: complete
    EXPECT_EQ(2, list->posFirst);
    EXPECT_TRUE(BitmapListCheckCompleted(list.get()));

    // A first index before the list's start says nothing about it.
    List offsetList = make(kBs * 40, kBs * 16);
    EXPECT_EQ(0, BitmapListUpdateFirstIndex(offsetList.get(), 3));
    EXPECT_EQ(0, offsetList->posFirst);
    EXPECT_FALSE(BitmapListCheckCompleted(offsetList.get()));
    EXPECT_EQ(0, BitmapListUpdateFirstIndex(offsetList.get(), 16 + 8));
    EXPECT_EQ(1, offsetList->posFirst);
}

// What each report tells the sender anew: the blocks it had not known done.
TEST(BitmapList, AReportTellsWhatItConfirmedAnew) {
    List list = make(kBs * 30);  // four bitmap bytes, the last one half used
    BitmapNews news;
    const uint8_t first[2] = {0xF0, 0x80};  // blocks 0-3 and 8
    ASSERT_EQ(0, BitmapListUpdateInfo(list.get(), first, 2, 0, &news));
    EXPECT_EQ(news.done, 5);

    news = BitmapNews{};
    const uint8_t again[2] = {0xF8, 0x80};  // the same and block 4
    ASSERT_EQ(0, BitmapListUpdateInfo(list.get(), again, 2, 0, &news));
    EXPECT_EQ(news.done, 1);

    // A first index past byte 1: everything before it is done, and counted once.
    news = BitmapNews{};
    ASSERT_EQ(0, BitmapListUpdateFirstIndex(list.get(), 16, &news));
    EXPECT_EQ(news.done, 3 + 7);
    // Past the end: the last byte's bits past the file stand for no block.
    news = BitmapNews{};
    ASSERT_EQ(0, BitmapListUpdateFirstIndex(list.get(), 1000, &news));
    EXPECT_EQ(news.done, 14);
}

TEST(BitmapList, RetransmissionTimeOutFollowsTheRoundTrip) {
    const std::pair<uint32_t, uint32_t> cases[] = {{100, 500},   {250, 500},   {1500, 3000},
                                                   {2000, 4000}, {2001, 3001}, {3000, 4500}};
    List list = make(kBs);
    for (const auto& [rtt, rtmo] : cases) {
        BitmapUpdateRTMO(list.get(), rtt);
        EXPECT_EQ(rtmo, list->rtmo) << rtt;
    }
}

// The receiver's timer asks for completion while its packet thread sets bits, and the
// acknowledgement thread sets the time-out while the scheduler runs; each goes through the
// list's lock (a thread sanitizer build checks it).
TEST(BitmapList, CompletionAndTimeOutAreSharedAcrossThreads) {
    constexpr int64_t kBlocks = 20000;
    List receiver = make(kBlocks * kBs);
    std::thread setter([&] {
        for (int64_t b = 0; b < kBlocks; ++b) BitmapListSetBit(receiver.get(), b);
    });
    while (!BitmapListCheckCompleted(receiver.get())) std::this_thread::yield();
    setter.join();
    EXPECT_EQ(receiver->bitsCount, static_cast<uint32_t>(kBlocks));

    List sender = make(kBlocks * kBs);
    std::thread acks([&] {
        for (uint32_t rtt = 0; rtt < 3000; ++rtt) BitmapUpdateRTMO(sender.get(), rtt);
    });
    for (int i = 0; i < 3000; ++i) EXPECT_LT(BitmapListNextBlock(sender.get()), kBlocks);
    acks.join();
    EXPECT_EQ(sender->rtmo, 2999u * 3 / 2);
}

TEST(BitmapScheduler, SendsNewBlocksInOrderAndStampsABucketWhenItsLastByteOpens) {
    List list = make(int64_t{kBs} * 7000);
    for (int64_t b = 0; b < 6400; b++) {
        ASSERT_EQ(b, BitmapListNextBlockAt(list.get(), 5)) << b;
        ASSERT_EQ(b / 8 + 1, list->posEnd);
        // Bucket 0 is stamped by the call that opens its last byte (block 6392).
        ASSERT_EQ(b >= 6392 ? 5u : 0u, list->buckets[0].firstSendTime) << b;
    }
    EXPECT_EQ(6400, BitmapListNextBlockAt(list.get(), 5));
    EXPECT_EQ(0u, list->buckets[1].firstSendTime);
}

TEST(BitmapScheduler, ADueBucketIsResentBeforeNewBlocks) {
    List list = make(int64_t{kBs} * 7000);
    uint32_t now = 1;
    int64_t next = 0;
    for (; next < 6500; next++) ASSERT_EQ(next, BitmapListNextBlockAt(list.get(), now));
    // The receiver reports the first bucket complete except blocks 100 and 5000.
    std::vector<uint8_t> report(800, 0xFF);
    report[100 / 8] &= static_cast<uint8_t>(~(0x80 >> (100 % 8)));
    report[5000 / 8] &= static_cast<uint8_t>(~(0x80 >> (5000 % 8)));
    ASSERT_EQ(0, BitmapListUpdateInfo(list.get(), report.data(), 800, 0));

    now += 1999;  // one millisecond before the bucket is due
    EXPECT_EQ(next++, BitmapListNextBlockAt(list.get(), now));
    now += 1;
    EXPECT_EQ(100, BitmapListNextBlockAt(list.get(), now));
    EXPECT_EQ(5000, BitmapListNextBlockAt(list.get(), now));
    EXPECT_EQ(next++, BitmapListNextBlockAt(list.get(), now));  // pass done: new blocks again
    EXPECT_EQ(now, list->buckets[0].firstSendTime);
    EXPECT_EQ(next++, BitmapListNextBlockAt(list.get(), now + 1999));
    EXPECT_EQ(100, BitmapListNextBlockAt(list.get(), now + 2000));  // still missing
}

// A batch drawn under one hold of the lock is what as many single draws give, resends and the
// end of the file included; it stops short where nothing more is due.
TEST(BitmapScheduler, ABatchDrawsWhatSingleDrawsWould) {
    List single = make(int64_t{kBs} * 700);
    List batch = make(int64_t{kBs} * 700);
    std::vector<uint8_t> report(40, 0xFF);  // the first 320 blocks but block 7
    report[0] = 0xFE;
    uint32_t now = 1;
    std::vector<int64_t> one, many;
    for (int round = 0; round < 40; ++round, now += 700) {
        if (round == 10) {
            ASSERT_EQ(0, BitmapListUpdateInfo(single.get(), report.data(), 40, 0));
            ASSERT_EQ(0, BitmapListUpdateInfo(batch.get(), report.data(), 40, 0));
        }
        for (int i = 0; i < 64; ++i) {
            const int64_t id = BitmapListNextBlockAt(single.get(), now);
            if (id < 0) break;
            one.push_back(id);
        }
        int64_t ids[64];
        const int32_t drawn = BitmapListNextBlocksAt(batch.get(), now, ids, 64);
        many.insert(many.end(), ids, ids + drawn);
        ASSERT_EQ(one, many) << "round " << round;
    }
    EXPECT_NE(std::find(one.begin() + 320, one.end(), 7), one.end()) << "block 7 went again";
}

TEST(BitmapScheduler, NeverOffersABlockPastTheEndNorOneTheReceiverHolds) {
    // 13 blocks: the second bitmap byte holds three padding bits. Before a round trip was
    // measured, a gap goes again once a report came 50 + 10 ms after its bucket's pass.
    List list = make(int64_t{kBs} * 13);
    for (int64_t b = 0; b < 13; b++) ASSERT_EQ(b, BitmapListNextBlockAt(list.get(), 1));
    EXPECT_EQ(1u, list->buckets[0].firstSendTime);           // the window reached the last block
    EXPECT_EQ(-1, BitmapListNextBlockAt(list.get(), 1500));  // no report yet
    BitmapListNoteReportAt(list.get(), 61);
    EXPECT_EQ(0, BitmapListNextBlockAt(list.get(), 61));  // wraps round to the first gap

    const uint8_t allBut3[2] = {0xEF, 0xF8};
    ASSERT_EQ(0, BitmapListUpdateInfo(list.get(), allBut3, 2, 0));
    BitmapListNoteReportAt(list.get(), 100);
    EXPECT_EQ(3, BitmapListNextBlockAt(list.get(), 100));
    EXPECT_LE(list->posEnd, 2);
    const uint8_t allBut11[2] = {0xFF, 0xE8};
    ASSERT_EQ(0, BitmapListUpdateInfo(list.get(), allBut11, 2, 0));
    for (uint32_t now : {600u, 5000u, 9000u}) {  // through resend passes too
        BitmapListNoteReportAt(list.get(), now);
        EXPECT_EQ(11, BitmapListNextBlockAt(list.get(), now)) << now;
        EXPECT_EQ(-1, BitmapListNextBlockAt(list.get(), now)) << now;
    }
    const uint8_t all[2] = {0xFF, 0xF8};
    ASSERT_EQ(0, BitmapListUpdateInfo(list.get(), all, 2, 0));
    for (uint32_t now : {9500u, 20000u}) {
        BitmapListNoteReportAt(list.get(), now);
        EXPECT_EQ(-1, BitmapListNextBlockAt(list.get(), now));
    }
}

// A block the receiver does not confirm goes again only once a report that came in a round
// trip after it went still lacks it; until then it may be on its way, or held and not yet
// reported. Without any report the due bucket's time-out (500 ms at least) still resends it,
// and a sender is never silent for more than two seconds while blocks are missing.
TEST(BitmapScheduler, AGapIsResentOnlyOnceAReportThatShouldHoldItLacksIt) {
    constexpr uint32_t kNoReport = 0xFFFFFFFF;
    struct Case {
        const char* what;
        uint32_t rtt;          // measured round trip, ms; 0: none yet
        uint32_t reportAfter;  // ms after the pass; kNoReport: none
        uint32_t askedAfter;   // ms after the pass
        int64_t expected;      // block offered
    } cases[] = {
        {"no report since the pass", 30, kNoReport, 100, -1},
        {"a report from within the round trip", 30, 20, 100, -1},
        {"a report that may not have seen it", 30, 39, 100, -1},
        {"a report that should have seen it", 30, 40, 40, 5},
        {"no round trip measured yet: a report too early", 0, 59, 300, -1},
        {"no round trip measured yet: a report late enough", 0, 60, 60, 5},
        {"a slow path", 600, 609, 1000, -1},
        {"a slow path, a report late enough", 600, 610, 610, 5},
        {"reports lost: the bucket's time-out", 30, kNoReport, 500, 5},
        {"a path congested for seconds: silent no more than two seconds", 3000, kNoReport, 1999,
         -1},
        {"a path congested for seconds: a block after two seconds", 3000, kNoReport, 2000, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        List list = make(int64_t{kBs} * 16);
        constexpr uint32_t kSent = 1000;
        for (int64_t b = 0; b < 16; b++) ASSERT_EQ(b, BitmapListNextBlockAt(list.get(), kSent));
        if (c.rtt > 0) BitmapUpdateRTMO(list.get(), c.rtt);
        const uint8_t allBut5[2] = {0xFB, 0xFF};
        ASSERT_EQ(0, BitmapListUpdateInfo(list.get(), allBut5, 2, 0));
        if (c.reportAfter != kNoReport) BitmapListNoteReportAt(list.get(), kSent + c.reportAfter);
        EXPECT_EQ(c.expected, BitmapListNextBlockAt(list.get(), kSent + c.askedAfter));
    }
}

// A bucket's time-out resends what the reports lack only once they can tell it is lost. A
// receiver reading its socket late (a busy machine) keeps reporting, every acknowledgement
// period, what it has read so far: while no report holds a block sent after the bucket's
// pass, what the pass sent may still wait unread, and resending it sends it twice.
TEST(BitmapScheduler, ATimeOutWaitsForAReportOfABlockSentAfterThePass) {
    constexpr uint32_t kNoReport = 0xFFFFFFFF;
    struct Case {
        const char* what;
        int32_t reportedBytes;  // bitmap bytes the report holds (the receiver's newest block
                                // lies in the byte after them)
        uint32_t reportAt;      // list clock of the report; kNoReport: none
        int64_t expected;       // block offered 600 ms after the pass
    } cases[] = {
        {"reports of a receiver that has not read past the pass: new blocks go on", 799, 400, 6500},
        {"a report holds the first block sent after the pass: the gap goes again", 800, 400, 100},
        {"a report holds a later block: the gap goes again", 801, 400, 100},
        {"no report since the pass (reports lost): the time-out resends", 799, 0, 100},
        {"no report at all: the time-out resends from the first block", 0, kNoReport, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        List list = make(int64_t{kBs} * 6400 * 2);
        BitmapUpdateRTMO(list.get(), 50);  // a time-out of 500 ms
        constexpr uint32_t kPass = 1;
        // Bucket 0's pass (its stamp), then the first blocks of bucket 1.
        for (int64_t b = 0; b < 6500; b++) ASSERT_EQ(b, BitmapListNextBlockAt(list.get(), kPass));
        ASSERT_EQ(kPass, list->buckets[0].firstSendTime);
        if (c.reportedBytes > 0) {
            std::vector<uint8_t> report(static_cast<size_t>(c.reportedBytes), 0xFF);
            report[100 / 8] &= static_cast<uint8_t>(~(0x80 >> (100 % 8)));
            ASSERT_EQ(0, BitmapListUpdateInfo(list.get(), report.data(), c.reportedBytes, 0));
        }
        if (c.reportAt != kNoReport) BitmapListNoteReportAt(list.get(), c.reportAt);
        EXPECT_EQ(c.expected, BitmapListNextBlockAt(list.get(), kPass + 600));
    }
}

// A resumed transfer's window is open from the start (the receiver's bitmap came with the
// handshake): its gaps go once in order, and what is still missing after that pass goes
// again once a report should hold it, as after a first pass of a fresh transfer.
TEST(BitmapScheduler, AResumedTransfersGapsGoAgainAfterItsFirstPass) {
    List list = make(int64_t{kBs} * 16);
    const uint8_t resumed[2] = {0xF0, 0xFF};  // blocks 4 to 7 missing
    ASSERT_EQ(0, BitmapListUpdateInfo(list.get(), resumed, 2, 0));
    for (int64_t b = 4; b < 8; b++) ASSERT_EQ(b, BitmapListNextBlockAt(list.get(), 100));
    EXPECT_EQ(-1, BitmapListNextBlockAt(list.get(), 100));  // the pass is over, no report yet
    const uint8_t allBut6[2] = {0xFD, 0xFF};
    ASSERT_EQ(0, BitmapListUpdateInfo(list.get(), allBut6, 2, 0));
    BitmapListNoteReportAt(list.get(), 159);
    EXPECT_EQ(-1, BitmapListNextBlockAt(list.get(), 159));
    BitmapListNoteReportAt(list.get(), 160);
    EXPECT_EQ(6, BitmapListNextBlockAt(list.get(), 160));
}

TEST(BitmapScheduler, AReportOfEveryBlockKeepsTheSchedulerInsideTheList) {
    // Sending lists that the receiver's reports fill to their last byte (padding bits
    // included, as a peer may send them). Found by fuzzing the handshake and the
    // acknowledgements: the wrap-round once named a block past the list.
    struct Case {
        int64_t fileSize, offset;
        int32_t blockSize;
    };
    const Case cases[] = {{123456, 20992, kBs}, {5000, 2047, 100}, {kBs * 16, 0, kBs}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileSize);
        List list = make(c.fileSize, c.offset, c.blockSize);
        const std::vector<uint8_t> all(list->bitmapBytes, 0xFF);
        ASSERT_EQ(0, BitmapListUpdateInfo(list.get(), all.data(), static_cast<int32_t>(all.size()),
                                          list->firstBlock));
        EXPECT_EQ(static_cast<int32_t>(list->bitmapBytes) - 1, list->posFirst);
        // Every block is held: none is offered again, at any time.
        for (uint32_t now : {1u, 2u, 3000u, 6000u})
            EXPECT_EQ(-1, BitmapListNextBlockAt(list.get(), now));
    }
}

TEST(CountBits, CountsOneBitsOfEveryByteValue) {
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; i++) all[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(1024u, CountBits(all.data(), 256));  // each bit position is set in 128 values
    const uint8_t some[3] = {0x00, 0x81, 0xFF};
    EXPECT_EQ(10u, CountBits(some, 3));
    EXPECT_EQ(0u, CountBits(some, 0));
}
