#include "blocks/bitmap.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

#include "front/zelt_log.h"
#include "zelt/zelt_error.h"
#include "zsys/ostime.h"

namespace {

constexpr std::array<uint8_t, 256> make_bit_counts() {
    std::array<uint8_t, 256> counts{};
    for (int i = 0; i < 256; i++) counts[i] = static_cast<uint8_t>((i & 1) + counts[i / 2]);
    return counts;
}
constexpr std::array<uint8_t, 256> kBitCounts = make_bit_counts();

uint8_t mask_of(int64_t local) {
    return static_cast<uint8_t>(0x80u >> (local % 8));
}
bool bit_is_set(const BitmapList* list, int64_t local) {
    return (list->bits[local / 8] & mask_of(local)) != 0;
}

// Local bit of a block id, or -1 when the block lies outside the list.
int64_t local_bit(const BitmapList* list, int64_t blockId) {
    if (!list->bits) return -1;
    int64_t local = blockId - list->firstBlock;
    return local >= 0 && local < list->totalBits ? local : -1;
}

// posFirst stops at the last bitmap byte, as BitmapListUpdateFirstIndex keeps it: the
// scheduler wraps round to posFirst * 8, which must stay a block of the list.
void advance_pos_first(BitmapList* list) {
    const int32_t last = static_cast<int32_t>(list->bitmapBytes) - 1;
    while (list->posFirst < list->posEnd && list->posFirst < last &&
           list->bits[list->posFirst] == 0xFF)
        list->posFirst++;
}

// First clear local bit in [from, to], or -1. Whole bytes that are full are passed over
// at once: the resend passes look through the confirmed part of the window.
int64_t first_clear(const BitmapList* list, int64_t from, int64_t to) {
    int64_t i = from;
    while (i <= to) {
        if (i % 8 == 0 && i + 7 <= to && list->bits[i / 8] == 0xFF) {
            i += 8;
            continue;
        }
        if (!bit_is_set(list, i)) return i;
        i++;
    }
    return -1;
}

int64_t block_id(const BitmapList* list, int64_t local) {
    return local + list->firstBlock;
}

// Adds to *news the bits `length` reported bytes from byte `k` set that the list did not have.
void note_news(const BitmapList* list, int64_t k, const uint8_t* bytes, int32_t length,
               BitmapNews* news) {
    for (int32_t i = 0; i < length; ++i) {
        const uint8_t fresh = static_cast<uint8_t>(bytes[i] & ~list->bits[k + i]);
        if (fresh == 0) continue;
        news->done += kBitCounts[fresh];
    }
}

// A stamp of 0 reads as "never sent", so the first millisecond counts as 1. The blocks
// sent after the pass start at the send cursor, past the bucket.
void stamp(BitmapList* list, BucketRec* bucket, uint32_t now) {
    bucket->firstSendTime = now ? now : 1;
    bucket->passEnd = std::max<int64_t>(list->sendCursor,
                                        static_cast<int64_t>(bucket->firstBit) + bucket->bytes * 8);
}

// The list clock's time (ms) after a pass by which the receiver's report shows what the pass
// delivered: a round trip, and a little more.
uint32_t settle_time(const BitmapList* list) {
    return (list->rtt > 0 ? list->rtt : kUnmeasuredRttMs) + kReportSlackMs;
}

// A bucket's time-out resends what the reports lack only once they can tell it is lost: no
// report came since its last pass (reports lost), a report shows a block sent after the pass,
// or, for a pass after which nothing new went, a report came a round trip after it. A
// receiver that reads its socket late (a busy machine) keeps reporting what it has read, and
// the pass's blocks it has not read yet are not lost.
bool time_out_tells(const BitmapList* list, const BucketRec* bucket) {
    const int32_t reportAfter = static_cast<int32_t>(list->lastReport - bucket->firstSendTime);
    if (list->lastReport == 0 || reportAfter <= 0) return true;
    if (list->reportedEnd >= bucket->passEnd) return true;
    return bucket->passEnd >= list->totalBits &&
           reportAfter >= static_cast<int32_t>(settle_time(list));
}

// The choice behind BitmapListNextBlockAt; the list's lock is held.
int64_t next_block(BitmapList* list, uint32_t now) {
    if (!list->bits) return list->firstBlock;
    const int64_t totalBits = list->totalBits;

    // 1. Finish the bucket being resent.
    if (list->resendBucket >= 0) {
        BucketRec* bucket = &list->buckets[list->resendBucket];
        const int64_t end = static_cast<int64_t>(bucket->firstBit) + bucket->bytes * 8;
        const int64_t i = first_clear(list, list->resendCursor, std::min(end, totalBits) - 1);
        if (i >= 0) {
            list->resendCursor = static_cast<uint32_t>(i + 1);
            if (i + 1 == end) {
                stamp(list, bucket, now);
                list->resendBucket = -1;
            }
            return block_id(list, i);
        }
        stamp(list, bucket, now);
        list->resendBucket = -1;
    }

    // 2. Buckets whose time is up, up to the first one never sent.
    for (int32_t b = list->bucketCursor;
         b < list->bucketCount && list->buckets[b].firstSendTime != 0; b++) {
        BucketRec* bucket = &list->buckets[b];
        if (now - bucket->firstSendTime < list->rtmo || !time_out_tells(list, bucket)) continue;
        const int64_t end = static_cast<int64_t>(bucket->firstBit) + bucket->bytes * 8;
        const int64_t start =
            std::max<int64_t>(bucket->firstBit, static_cast<int64_t>(list->posFirst) * 8);
        list->resendBucket = b;
        const int64_t i = first_clear(list, start, std::min(end, totalBits) - 1);
        if (i >= 0) {
            list->resendCursor = static_cast<uint32_t>(i + 1);
            ZLOG_INFO("Start resent bucket %d, block id %d\n", b,
                      static_cast<int32_t>(block_id(list, i)));
            if (i + 1 == end) {
                stamp(list, bucket, now);
                list->resendBucket = -1;
            }
            return block_id(list, i);
        }
    }

    // 3. A clear bit inside the open window.
    if (list->posEnd < 1) list->posEnd = 1;
    const int64_t last = std::min<int64_t>(static_cast<int64_t>(list->posEnd) * 8, totalBits) - 1;
    const int64_t wrap = static_cast<int64_t>(list->posFirst) * 8;
    if (list->sendCursor <= last) {
        const int64_t i = first_clear(list, list->sendCursor, last);
        if (i >= 0) {
            list->sendCursor = i + 1;
            return block_id(list, i);
        }
    }

    // 4. Nothing clear in the window: the cursor stays past it (past the end once every
    // block has gone), so what is missing there goes again in the passes below, once its
    // confirmation is overdue, not as soon as the cursor comes by. A bucket that lies open
    // whole without having been stamped (a resumed transfer's window is open from the
    // start, so no byte of it was opened here) has its first pass end now.
    list->sendCursor = last + 1;
    for (int32_t b = list->posFirst / kBucketBytes; b < list->bucketCount; b++) {
        BucketRec* bucket = &list->buckets[b];
        if (bucket->firstBit / 8 + bucket->bytes > list->posEnd) break;
        if (bucket->firstSendTime == 0) stamp(list, bucket, now);
    }

    // 5. Open one more bitmap byte (never past the last one); its first block goes out
    // untested.
    if (list->posEnd - list->posFirst < list->maxWindow && list->sendCursor < totalBits &&
        list->posEnd < static_cast<int32_t>(list->bitmapBytes)) {
        list->posEnd++;
        if (list->posEnd % list->bucketBytes == 0 ||
            static_cast<int64_t>(list->posEnd) * 8 >= totalBits) {
            const int32_t b = (list->posEnd - 1) / kBucketBytes;
            ZLOG_DEBUG("Send bucket [%d] first time \n", b);
            stamp(list, &list->buckets[b], now);
        }
        return block_id(list, list->sendCursor++);
    }

    // 6. Window full or at the end: the first gap of a bucket that the receiver's last
    // report, which came in a round trip after the bucket's last pass, still shows, the
    // bucket's gaps resent as one pass. A gap of a younger pass may be a block on its way
    // or one the receiver holds without having said so yet.
    const uint32_t settled = settle_time(list);
    for (int32_t b = list->posFirst / kBucketBytes; b < list->bucketCount; b++) {
        BucketRec* bucket = &list->buckets[b];
        if (static_cast<int64_t>(bucket->firstBit) > last) break;
        if (bucket->firstSendTime == 0 || list->lastReport == 0) continue;
        const int32_t reportAfter = static_cast<int32_t>(list->lastReport - bucket->firstSendTime);
        if (reportAfter < static_cast<int32_t>(settled)) continue;
        const int64_t end = static_cast<int64_t>(bucket->firstBit) + bucket->bytes * 8;
        const int64_t i =
            first_clear(list, std::max<int64_t>(bucket->firstBit, wrap), std::min(end - 1, last));
        if (i < 0) continue;
        list->resendBucket = b;
        list->resendCursor = static_cast<uint32_t>(i + 1);
        if (i + 1 == end) {
            stamp(list, bucket, now);
            list->resendBucket = -1;
        }
        return block_id(list, i);
    }
    // 7. Nothing due, but a sender silent this long: the first gap, whatever the reports say.
    if (static_cast<int32_t>(now - list->lastOffered) >= static_cast<int32_t>(kLongestSilenceMs)) {
        const int64_t i = first_clear(list, wrap, last);
        if (i >= 0) return block_id(list, i);
    }
    return -1;
}

}  // namespace

uint32_t CountBits(const uint8_t* bytes, uint32_t length) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < length; i++) count += kBitCounts[bytes[i]];
    return count;
}

int32_t BitmapListLayout(BitmapList* list, int64_t fileSize, int64_t offset, int32_t blockSize) {
    if (fileSize <= 0 || blockSize <= 0 || offset < 0 || offset >= fileSize)
        return ZELT_E_RESUME_MALFORMED;
    const int64_t totalBits = (fileSize - offset - 1) / blockSize + 1;
    const int64_t firstBlock = offset / blockSize;
    if (totalBits > std::numeric_limits<uint32_t>::max() ||
        firstBlock > std::numeric_limits<int32_t>::max())
        return ZELT_E_RESUME_MALFORMED;
    const uint32_t bitmapBytes = static_cast<uint32_t>((totalBits - 1) / 8 + 1);
    const int32_t bucketCount = static_cast<int32_t>((bitmapBytes - 1) / kBucketBytes + 1);
    auto* bits = new (std::nothrow) uint8_t[bitmapBytes]();
    auto* buckets = new (std::nothrow) BucketRec[bucketCount]();
    if (!bits || !buckets) {
        delete[] bits;
        delete[] buckets;
        return ZELT_E_NO_MEMORY;
    }
    for (int32_t b = 0; b < bucketCount; b++) {
        buckets[b].firstBit = b * kBucketBytes * 8;
        buckets[b].bytes = std::min<int32_t>(kBucketBytes, bitmapBytes - b * kBucketBytes);
    }
    delete[] list->bits;
    delete[] list->buckets;
    list->fileSize = fileSize;
    list->blockSize = blockSize;
    list->sendCursor = 0;
    list->offset = offset;
    list->firstBlock = static_cast<int32_t>(firstBlock);
    list->totalBits = static_cast<uint32_t>(totalBits);
    list->bitmapBytes = bitmapBytes;
    list->bits = bits;
    list->buckets = buckets;
    list->bucketCount = bucketCount;
    return 0;
}

BitmapList* CreateBitmapList(int64_t fileSize, int64_t offset, int32_t blockSize,
                             int32_t bucketBytes) {
    auto* list = new (std::nothrow) BitmapList;
    if (!list) return nullptr;
    if (bucketBytes > 0) list->bucketBytes = bucketBytes;
    TimeNow(&list->clockBase);
    if (fileSize > 0 && BitmapListLayout(list, fileSize, offset, blockSize) != 0) {
        delete list;
        return nullptr;
    }
    return list;
}

int32_t DestroyBitmapList(BitmapList* list) {
    if (list) {
        delete[] list->bits;
        delete[] list->buckets;
        delete list;
    }
    return 0;
}

int32_t BitmapListSetMaxWindow(BitmapList* list, int32_t bytes) {
    list->maxWindow = bytes;
    return 0;
}

int32_t BitmapListSetBit(BitmapList* list, int64_t blockId) {
    std::lock_guard<std::mutex> guard(list->lock);
    const int64_t local = local_bit(list, blockId);
    if (local < 0 || bit_is_set(list, local)) return 0;
    list->bits[local / 8] |= mask_of(local);
    // The reported extent ends at the byte of the newest bit, not one past it.
    list->posEnd = std::max(list->posEnd, static_cast<int32_t>(local / 8));
    advance_pos_first(list);
    list->bitsCount++;
    return 1;
}

int32_t BitmapListClearBit(BitmapList* list, int64_t blockId) {
    std::lock_guard<std::mutex> guard(list->lock);
    const int64_t local = local_bit(list, blockId);
    if (local < 0 || !bit_is_set(list, local)) return 0;
    list->bits[local / 8] &= static_cast<uint8_t>(~mask_of(local));
    list->posFirst = std::min(list->posFirst, static_cast<int32_t>(local / 8));
    list->bitsCount--;
    return 1;
}

bool BitmapListCheckCompleted(BitmapList* list) {
    std::lock_guard<std::mutex> guard(list->lock);
    return list->bitsCount == list->totalBits;
}

int64_t BitmapListGetCount(BitmapList* list) {
    std::lock_guard<std::mutex> guard(list->lock);
    int64_t count = list->firstBlock + static_cast<int64_t>(list->posFirst) * 8;
    if (list->bits && list->posEnd > list->posFirst)
        count += CountBits(list->bits + list->posFirst,
                           static_cast<uint32_t>(list->posEnd - list->posFirst));
    return count;
}

int64_t BitmapListGetFirstBitIndex(BitmapList* list) {
    std::lock_guard<std::mutex> guard(list->lock);
    return static_cast<int64_t>(list->posFirst) * 8 + list->firstBlock;
}

int32_t BitmapListGetValidBitmap(BitmapList* list, uint8_t** bytes, int64_t* firstBlockId) {
    std::lock_guard<std::mutex> guard(list->lock);
    *bytes = nullptr;
    const int32_t n = list->posEnd - list->posFirst;
    if (n <= 0 || !list->bits) return 0;
    auto* copy = new (std::nothrow) uint8_t[n];
    if (!copy) return 0;
    std::memcpy(copy, list->bits + list->posFirst, static_cast<size_t>(n));
    *bytes = copy;
    *firstBlockId = static_cast<int64_t>(list->posFirst) * 8 + list->firstBlock;
    return n;
}

int32_t BitmapListGetFirstNode(const BitmapList* list, uint8_t* buffer, int32_t* length,
                               int64_t* offset) {
    const int32_t n =
        list->bits ? std::max(0, std::min(*length, list->posEnd - list->posFirst)) : 0;
    if (n > 0) std::memcpy(buffer, list->bits + list->posFirst, static_cast<size_t>(n));
    *length = n;
    *offset = list->offset;
    return 0;
}

bool BitmapListMatches(const BitmapList* list, int64_t fileSize, int32_t blockSize) {
    return list && list->bits && list->fileSize == fileSize && list->blockSize == blockSize;
}

int32_t BitmapListUpdateInfo(BitmapList* list, const uint8_t* bytes, int32_t length,
                             int64_t firstBlockId, BitmapNews* news) {
    std::lock_guard<std::mutex> guard(list->lock);
    const int64_t k = (firstBlockId - list->firstBlock) / 8;
    if (!list->bits || length < 0 || k < 0 || k + length > static_cast<int64_t>(list->bitmapBytes))
        return ZELT_E_BITMAP_RANGE;
    ZLOG_DEBUG("Update bitmap: off: %u , len %d\n", static_cast<uint32_t>(k), length);
    if (news) note_news(list, k, bytes, length, news);
    if (length > 0) std::memcpy(list->bits + k, bytes, static_cast<size_t>(length));
    list->posEnd = std::max(list->posEnd, static_cast<int32_t>(k + length));
    list->reportedEnd = std::max(list->reportedEnd, (k + length) * 8);
    advance_pos_first(list);
    ZLOG_DEBUG("posFirst %d, %d \n", list->posFirst, list->posEnd);
    return 0;
}

int32_t BitmapListUpdateFirstIndex(BitmapList* list, int64_t index, BitmapNews* news) {
    std::lock_guard<std::mutex> guard(list->lock);
    const int64_t local = index + 1 - list->firstBlock;
    if (!list->bits || local < 0) return 0;
    ZLOG_DEBUG("Update first index %u \n", static_cast<uint32_t>(index));
    // Everything before the first byte the receiver lacks is done.
    const int64_t done = std::min<int64_t>(local / 8, list->bitmapBytes);
    for (int64_t b = list->posFirst; b < done; ++b) {
        // The last byte's bits past the file stand for no block.
        const int64_t past = (b + 1) * 8 - static_cast<int64_t>(list->totalBits);
        const auto full = static_cast<uint8_t>(past > 0 ? 0xFF << past : 0xFF);
        if (news) note_news(list, b, &full, 1, news);
        list->bits[b] |= full;
    }
    if (local / 8 >= list->bitmapBytes) {
        list->posFirst = static_cast<int32_t>(list->bitmapBytes - 1);
        list->bitsCount = list->totalBits;
    } else {
        list->posFirst = static_cast<int32_t>(local / 8);
    }
    list->posEnd = std::max(list->posEnd, list->posFirst);
    list->bucketCursor = list->posFirst / list->bucketBytes;
    return 0;
}

int32_t BitmapUpdateRTMO(BitmapList* list, uint32_t rttMs) {
    std::lock_guard<std::mutex> guard(list->lock);
    list->rtt = rttMs;
    const uint64_t twice = 2ull * rttMs;
    if (twice < 500)
        list->rtmo = 500;
    else if (twice <= 4000)
        list->rtmo = static_cast<uint32_t>(twice);
    else
        list->rtmo = static_cast<uint32_t>(static_cast<uint64_t>(rttMs) * 3 / 2);
    return 0;
}

void BitmapListNoteReport(BitmapList* list) {
    BitmapListNoteReportAt(list, TimeNowJiffies(&list->clockBase));
}

void BitmapListNoteReportAt(BitmapList* list, uint32_t now) {
    std::lock_guard<std::mutex> guard(list->lock);
    list->lastReport = now ? now : 1;
}

int64_t BitmapListNextBlock(BitmapList* list) {
    return BitmapListNextBlockAt(list, TimeNowJiffies(&list->clockBase));
}

int64_t BitmapListNextBlockAt(BitmapList* list, uint32_t now) {
    int64_t block = -1;
    BitmapListNextBlocksAt(list, now, &block, 1);
    return block;
}

int32_t BitmapListNextBlocksAt(BitmapList* list, uint32_t now, int64_t* ids, int32_t most) {
    std::lock_guard<std::mutex> guard(list->lock);
    int32_t drawn = 0;
    while (drawn < most) {
        const int64_t block = next_block(list, now);
        if (block < 0) break;
        ids[drawn++] = block;
    }
    if (drawn > 0) list->lastOffered = now;
    return drawn;
}