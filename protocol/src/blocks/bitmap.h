// Block bitmap of one transfer: one bit per block, set when the block is known to have
// arrived. The receiver sets bits as it writes blocks and reports them; the sender merges
// the reports and asks BitmapListNextBlock which block to send next (due retransmission
// buckets first, then new blocks inside a window, then wrapping round to the first gap).
//
// Block ids are absolute: block b holds the file bytes from b * blockSize. The list covers
// the blocks from `offset` to the end of the file; local bit i stands for block
// firstBlock + i and lives in byte i / 8 under the mask 0x80 >> (i % 8).
//
// Threads: the functions marked "locked" take the list's mutex for their whole work, so the
// sending thread and the acknowledgement thread (or the receiver's writer and its
// acknowledgement timer) may call them at once. The others must run while no other thread
// uses the list (set-up, hand-shake, close) or read a single field.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <mutex>

constexpr int32_t kBucketBytes = 800;       // bitmap bytes per retransmission bucket
constexpr int32_t kMaxWindowBytes = 80000;  // bitmap bytes the send window may span
constexpr uint32_t kDefaultRtmo = 2000;     // retransmission time-out, ms
// The round trip taken until one was measured, ms.
constexpr uint32_t kUnmeasuredRttMs = 50;
// A report that came in a round trip and this much (ms) after a block went tells whether
// the block arrived (the round trip varies a little from one packet to the next).
constexpr uint32_t kReportSlackMs = 10;
// A sender with blocks missing sends one at least this often (ms), whatever the reports
// say: its receiver gives up after 5 s without data, and a round trip a congested path
// stretches to seconds must not silence it that long.
constexpr uint32_t kLongestSilenceMs = 2000;

struct BucketRec {
    int32_t reserved;
    uint32_t firstSendTime;  // list clock (ms) when the bucket was last sent in full; 0 never
    int32_t firstBit;        // local bit of the bucket's first block
    int32_t bytes;           // bitmap bytes in the bucket
    // Local bit of the first block sent after that pass: a report of it or of a later one
    // comes from a receiver that has read the whole pass (one path keeps the order).
    int64_t passEnd;
};

struct BitmapList {
    int64_t fileSize = 0;
    int32_t blockSize = 0;
    int32_t bucketBytes = kBucketBytes;
    int64_t sendCursor = 0;   // sender: next local bit to examine for a new or wrapped send
    uint8_t* bits = nullptr;  // owned; null for a list made with file size 0
    uint32_t bitmapBytes = 0;
    uint32_t totalBits = 0;
    uint32_t bitsCount = 0;  // bits set (receiver) or blocks known complete
    int64_t offset = 0;      // byte offset where the list begins
    int32_t firstBlock = 0;  // offset / blockSize
    int32_t posFirst = 0;    // first bitmap byte that is not 0xFF
    int32_t posEnd = 0;      // receiver: bytes reported; sender: bytes opened for sending
    int32_t maxWindow = kMaxWindowBytes;
    std::mutex lock;
    BucketRec* buckets = nullptr;  // owned
    int32_t bucketCount = 0;
    int32_t resendBucket = -1;
    uint32_t resendCursor = 0;
    int32_t bucketCursor = 0;
    uint32_t rtmo = kDefaultRtmo;
    uint32_t rtt = 0;  // ms, the last measured; 0 before one was
    // Sender: local bit of the first bitmap byte past the receiver's reported ones; the
    // receiver holds a block at or past it (its newest).
    int64_t reportedEnd = 0;
    uint32_t lastReport = 0;   // sender: list clock (ms) of the receiver's last report; 0 none
    uint32_t lastOffered = 0;  // sender: list clock (ms) when a block was last offered
    struct timeval clockBase = {0, 0};
};

// A new list (the caller owns it; free with DestroyBitmapList), or null when memory runs
// out or the file has more blocks than 32 bits count. fileSize 0 gives a list without a
// bitmap. bucketBytes > 0 replaces 800 in `bucketBytes` (the table stays in 800-byte
// buckets).
BitmapList* CreateBitmapList(int64_t fileSize, int64_t offset, int32_t blockSize,
                             int32_t bucketBytes);
// Frees the list and everything it owns; null accepted. 0.
int32_t DestroyBitmapList(BitmapList* list);
// Gives an empty list (one made with file size 0) its geometry, a zeroed bitmap and its bucket
// table. Used by creation and by the resume-file loader. 0; ZELT_E_RESUME_MALFORMED for sizes no
// list can have (nothing to cover, or more blocks than 32 bits count); ZELT_E_NO_MEMORY when memory
// runs out. The list is unchanged on failure.
int32_t BitmapListLayout(BitmapList* list, int64_t fileSize, int64_t offset, int32_t blockSize);
int32_t BitmapListSetMaxWindow(BitmapList* list, int32_t bytes);

// Receiver, locked. SetBit: 1 when the bit was newly set; 0 when it was set already or
// the block lies outside the list. ClearBit: 1 when a set bit was cleared, else 0.
int32_t BitmapListSetBit(BitmapList* list, int64_t blockId);
int32_t BitmapListClearBit(BitmapList* list, int64_t blockId);
// Locked. Every block done. The receiver's timer asks while its packet thread sets bits.
bool BitmapListCheckCompleted(BitmapList* list);
// Locked. Blocks done as an absolute count (progress).
int64_t BitmapListGetCount(BitmapList* list);
// Locked. Block id of the first bit of the first incomplete byte.
int64_t BitmapListGetFirstBitIndex(BitmapList* list);
// Locked. A new copy (the caller frees it with delete[]) of the reported bytes posFirst to
// posEnd - 1 and the block id of its first bit; answers its length, or 0 and no copy.
int32_t BitmapListGetValidBitmap(BitmapList* list, uint8_t** bytes, int64_t* firstBlockId);
// Copies up to *length bytes from byte posFirst, sets *length to what was copied and
// *offset to the list's byte offset. 0.
int32_t BitmapListGetFirstNode(const BitmapList* list, uint8_t* buffer, int32_t* length,
                               int64_t* offset);
// True when the list has a bitmap made for this file size and block size; a list that
// fails this must not be used for the transfer.
bool BitmapListMatches(const BitmapList* list, int64_t fileSize, int32_t blockSize);

// What a report told the sender anew: blocks it had not known done.
struct BitmapNews {
    int64_t done = 0;
};
// Sender, locked. Copies a reported run of bitmap bytes whose first bit is block firstBlockId over
// the list (replacing, not OR-ing); adds to *news (may be null) what it set anew. 0, or
// ZELT_E_BITMAP_RANGE when the bytes would fall outside the bitmap (nothing changed).
int32_t BitmapListUpdateInfo(BitmapList* list, const uint8_t* bytes, int32_t length,
                             int64_t firstBlockId, BitmapNews* news = nullptr);
// Sender, locked. Takes the peer's first-bit index: everything before it is done, and marked
// so; adds to *news (may be null) the blocks that marks anew. An index past the end marks the
// list complete; one before the list's start moves nothing.
int32_t BitmapListUpdateFirstIndex(BitmapList* list, int64_t index, BitmapNews* news = nullptr);
// Locked. Sets the retransmission time-out from a measured round trip (ms): the
// acknowledgement thread sets it while the scheduler reads it. 0.
int32_t BitmapUpdateRTMO(BitmapList* list, uint32_t rttMs);
// Sender, locked. Notes that a report of the receiver came in now (the list's clock, or
// `now` in the At form).
void BitmapListNoteReport(BitmapList* list);
void BitmapListNoteReportAt(BitmapList* list, uint32_t now);
// Sender, locked. The block id to send next, on the list's own clock; -1 when nothing is
// to be sent now: every block went once, and no report that came in a round trip after a
// missing block went (its bucket's last pass) has said it is missing yet.
int64_t BitmapListNextBlock(BitmapList* list);
// The same with the list clock's value given (milliseconds since creation, never 0 once
// anything was sent); for tests and for callers that read the clock once per round.
int64_t BitmapListNextBlockAt(BitmapList* list, uint32_t now);
// Sender, locked once. The next blocks to send, as that many calls of BitmapListNextBlockAt
// in a row would answer them: up to `most` ids into `ids`; how many (fewer once nothing more
// is to be sent now).
int32_t BitmapListNextBlocksAt(BitmapList* list, uint32_t now, int64_t* ids, int32_t most);

// Number of one bits, by a per-byte table.
uint32_t CountBits(const uint8_t* bytes, uint32_t length);
