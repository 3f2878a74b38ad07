#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "Poll.h"
#include "temp_folder_files.h"
#include "v2_backend/iobuffer.h"

namespace {

using Op = TempFolderFiles::Op;
constexpr int32_t kBs = 992;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// The calls made on one thread (the buffer's own thread works at the same time).
std::vector<TempFolderFiles::Call> calls_on(const TempFolderFiles& files, std::thread::id id) {
    std::vector<TempFolderFiles::Call> out;
    for (const auto& c : files.calls())
        if (c.thread == id) out.push_back(c);
    return out;
}

// Non-open, non-close calls, in order.
std::vector<std::pair<Op, int64_t>> io_calls(const TempFolderFiles& files) {
    std::vector<std::pair<Op, int64_t>> out;
    for (const auto& c : files.calls()) {
        if (c.op == Op::Open || c.op == Op::Close) continue;
        out.push_back({c.op, c.op == Op::Write || c.op == Op::Read ? c.length : c.offset});
    }
    return out;
}

// A read buffer of three blocks of kBs * 96 bytes over a file of `blocks` such blocks and
// `extra` bytes, read on this thread.
struct ReadRing {
    const int32_t block = kBs * 96;
    const std::vector<uint8_t> ref;
    const std::thread::id reader = std::this_thread::get_id();
    TempFolderFiles files;
    IOBuffer* buf = nullptr;

    ReadRing(int blocks, size_t extra, uint32_t seed)
        : ref(random_bytes(static_cast<size_t>(kBs) * 96 * blocks + extra, seed)) {
        files.put("src", ref);
        buf = CreateIOBuffer("src", IOBUF_READ, 3 * block, files.callbacks(),
                             static_cast<int64_t>(ref.size()));
    }
    // Bytes the buffer's own thread has read from the file.
    int64_t readAhead() const {
        int64_t bytes = 0;
        for (const auto& c : files.calls()) {
            if (c.thread != reader && (c.op == Op::Read || c.op == Op::ReadAt)) bytes += c.length;
        }
        return bytes;
    }
};

}  // namespace

TEST(FileCallbacks, ReadAtAndWriteAtLeaveThePositionBehindWhatTheyMoved) {
    TempFolderFiles files;
    files.put("f", std::vector<uint8_t>(64, 'a'));
    const ZeltIOCallbacks* cb = files.callbacks();
    void* h = cb->open("f", ZELT_FILE_DATA_WRITE, cb->user);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(4, cb->writeAt(h, 10, "WXYZ", 4, cb->user));
    ASSERT_EQ(2, cb->write(h, "12", 2, cb->user));  // continues at 14
    char buf[4] = {};
    ASSERT_EQ(2, cb->readAt(h, 12, buf, 2, cb->user));
    ASSERT_EQ(2, cb->read(h, buf + 2, 2, cb->user));  // continues at 14
    EXPECT_EQ(0, std::memcmp(buf, "YZ12", 4));
    cb->close(h, cb->user);
    EXPECT_EQ(nullptr, cb->open("../f", ZELT_FILE_DATA_READ, cb->user));
}

TEST(IOBuffer, RandomReadsMatchTheFile) {
    TempFolderFiles files;
    const auto ref = random_bytes(3 * 1024 * 1024 + 123, 7);
    files.put("src", ref);
    IOBuffer* buf = CreateIOBuffer("src", IOBUF_READ, kBs * 96 * 4, files.callbacks(),
                                   static_cast<int64_t>(ref.size()));
    ASSERT_NE(nullptr, buf);

    // The sender's pattern: blocks in order, with resends of earlier ones and jumps.
    std::mt19937 rng(11);
    const int64_t blocks = (static_cast<int64_t>(ref.size()) + kBs - 1) / kBs;
    std::vector<uint8_t> got(kBs);
    int64_t next = 0;
    for (int i = 0; i < 6000; i++) {
        int64_t b = next;
        const uint32_t roll = rng() % 100;
        if (roll < 10)
            b = rng() % (next + 1);  // resend
        else if (roll < 12)
            b = rng() % blocks;  // jump
        else
            next = (next + 1) % blocks;
        const int64_t offset = b * kBs;
        const int32_t want =
            static_cast<int32_t>(std::min<int64_t>(kBs, static_cast<int64_t>(ref.size()) - offset));
        const int32_t n = IOBufferReadAt(buf, offset, got.data(), kBs);
        ASSERT_EQ(want, n) << "block " << b;
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + n, ref.begin() + offset)) << b;
    }
    EXPECT_EQ(0, DestroyIOBuffer(buf));
    EXPECT_EQ(Op::Close, files.calls().back().op);
}

// Once the reader has left the first block of read-ahead behind, that block is read again
// past the last one: the reader's next blocks are read before it asks, all the way through
// the file.
TEST(IOBuffer, ReadAheadMovesOnWithTheReader) {
    ReadRing ring(7, 123, 9);
    ASSERT_NE(nullptr, ring.buf);
    std::vector<uint8_t> got(kBs);
    int64_t offset = 0;
    const auto readOn = [&](int64_t until) {
        for (; offset < until && offset < static_cast<int64_t>(ring.ref.size()); offset += kBs) {
            const auto want = static_cast<int32_t>(
                std::min<int64_t>(kBs, static_cast<int64_t>(ring.ref.size()) - offset));
            ASSERT_EQ(want, IOBufferReadAt(ring.buf, offset, got.data(), kBs)) << offset;
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + want, ring.ref.begin() + offset))
                << offset;
        }
    };
    readOn(kBs);  // the ring is laid out from where the reader is when its thread wakes
    ASSERT_TRUE(nrx::test::PollUntil([&] { return ring.readAhead() >= 3 * ring.block; }));
    readOn(offset + ring.block + kBs);  // past the ring's first block
    EXPECT_TRUE(nrx::test::PollUntil([&] { return ring.readAhead() > 3 * ring.block; }))
        << "read ahead: " << ring.readAhead();
    readOn(static_cast<int64_t>(ring.ref.size()));
    EXPECT_EQ(0, DestroyIOBuffer(ring.buf));
}

namespace {

// One request's bytes in place, or null.
const uint8_t* Peek(IOBuffer* buf, int64_t offset, int32_t length) {
    const uint8_t* held = nullptr;
    IOBufferPeekMany(buf, &offset, &length, 1, &held);
    return held;
}

}  // namespace

// Bytes handed out in place stay as the file has them while the reader moves past their
// block; read-ahead reuses the block only once the reader lets them go.
TEST(IOBuffer, PeekedBytesStayUntilUnpinned) {
    ReadRing ring(7, 0, 13);
    ASSERT_NE(nullptr, ring.buf);
    std::vector<uint8_t> got(kBs);
    ASSERT_EQ(kBs, IOBufferReadAt(ring.buf, 0, got.data(), kBs));
    ASSERT_TRUE(nrx::test::PollUntil([&] { return ring.readAhead() >= 3 * ring.block; }));
    // The ring starts where the reader was when its thread woke: at most one block in.
    int64_t at = kBs;
    const uint8_t* pinned = nullptr;
    while (!pinned && at < ring.block) pinned = Peek(ring.buf, at += kBs, kBs);
    ASSERT_NE(nullptr, pinned);
    const int64_t pinnedAt = at;
    for (at = pinnedAt + kBs; at < pinnedAt + 2 * ring.block; at += kBs) {
        ASSERT_EQ(kBs, IOBufferReadAt(ring.buf, at, got.data(), kBs));
    }
    EXPECT_FALSE(nrx::test::PollUntil([&] { return ring.readAhead() > 3 * ring.block; },
                                      std::chrono::milliseconds(300)));
    EXPECT_TRUE(std::equal(pinned, pinned + kBs, ring.ref.begin() + pinnedAt));
    IOBufferUnpin(ring.buf);
    EXPECT_TRUE(nrx::test::PollUntil([&] { return ring.readAhead() > 3 * ring.block; }));
    EXPECT_EQ(nullptr, Peek(ring.buf, pinnedAt, kBs)) << "the ring has moved on";
    EXPECT_EQ(0, DestroyIOBuffer(ring.buf));
}

TEST(IOBuffer, AReadInsideTheLastMissReadTouchesNoFile) {
    TempFolderFiles files;
    const auto ref = random_bytes(200000, 3);
    files.put("src", ref);
    IOBuffer* buf = CreateIOBuffer("src", IOBUF_READ, kBs * 96, files.callbacks(), 200000);
    ASSERT_NE(nullptr, buf);
    std::vector<uint8_t> got(kBs);
    ASSERT_EQ(kBs, IOBufferReadAt(buf, 150000, got.data(), kBs));  // far ahead: a miss
    files.clearCalls();
    ASSERT_EQ(kBs, IOBufferReadAt(buf, 150000 + 20 * kBs, got.data(), kBs));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), ref.begin() + 150000 + 20 * kBs));
    EXPECT_TRUE(calls_on(files, std::this_thread::get_id()).empty());
    DestroyIOBuffer(buf);
}

// A read that finds nothing still moves the file; the next read must not trust the old
// position (a one-block file: the reader first asks past its end).
TEST(IOBuffer, AReadPastTheEndLeavesTheNextReadRight) {
    TempFolderFiles files;
    const auto ref = random_bytes(kBs, 5);
    files.put("src", ref);
    IOBuffer* buf = CreateIOBuffer("src", IOBUF_READ, kBs * 96, files.callbacks(), kBs);
    ASSERT_NE(nullptr, buf);
    std::vector<uint8_t> got(kBs);
    EXPECT_EQ(-1, IOBufferReadAt(buf, kBs, got.data(), kBs));
    ASSERT_EQ(kBs, IOBufferReadAt(buf, 0, got.data(), kBs));
    EXPECT_EQ(got, ref);
    DestroyIOBuffer(buf);
}

TEST(IOBuffer, SizeZeroPassesEveryCallThrough) {
    TempFolderFiles files;
    files.put("f", random_bytes(4 * kBs, 5));
    IOBuffer* buf = CreateIOBuffer("f", IOBUF_WRITE, 0, files.callbacks(), 0);
    ASSERT_NE(nullptr, buf);
    const auto block = random_bytes(kBs, 6);
    EXPECT_EQ(kBs, IOBufferWriteAt(buf, 2 * kBs, block.data(), kBs));
    std::vector<uint8_t> got(kBs);
    EXPECT_EQ(kBs, IOBufferReadAt(buf, 2 * kBs, got.data(), kBs));
    EXPECT_EQ(block, got);
    EXPECT_EQ(0u, IOBufferGetWriteListSize(buf));
    EXPECT_EQ(0u, IOBufferGetWriteSpeed(buf));
    EXPECT_EQ(0, IOBufferFlush(buf));
    EXPECT_EQ(0, DestroyIOBuffer(buf));
    const std::vector<std::pair<Op, int64_t>> want = {{Op::WriteAt, 2 * kBs},
                                                      {Op::ReadAt, 2 * kBs}};
    EXPECT_EQ(want, io_calls(files));
}

TEST(IOBuffer, WritesInAnyOrderGiveTheFile) {
    TempFolderFiles files;
    const int64_t blocks = 3000;
    const auto ref = random_bytes(blocks * kBs - 500, 21);  // a short last block
    IOBuffer* buf = CreateIOBuffer("dst", IOBUF_WRITE, kBs * 128, files.callbacks(), 0);
    ASSERT_NE(nullptr, buf);

    // In order, but 5 % of the blocks arrive only after everything else, some twice.
    std::mt19937 rng(5);
    std::vector<int64_t> order, late;
    for (int64_t b = 0; b < blocks; b++) (rng() % 100 < 5 ? late : order).push_back(b);
    std::shuffle(late.begin(), late.end(), rng);
    order.insert(order.end(), late.begin(), late.end());
    order.insert(order.end(), late.begin(), late.begin() + static_cast<long>(late.size() / 2));
    for (int64_t b : order) {
        const int64_t offset = b * kBs;
        const int32_t n =
            static_cast<int32_t>(std::min<int64_t>(kBs, static_cast<int64_t>(ref.size()) - offset));
        ASSERT_EQ(n, IOBufferWriteAt(buf, offset, ref.data() + offset, n));
    }
    EXPECT_EQ(0, IOBufferFlush(buf));
    EXPECT_EQ(0u, IOBufferGetWriteListSize(buf));
    EXPECT_EQ(ref, files.get("dst"));
    EXPECT_EQ(0, DestroyIOBuffer(buf));
    EXPECT_EQ(ref, files.get("dst"));
}

// A run lost on the way comes again in order behind the block being gathered: it is gathered
// apart and written once, not a write (and a block) per datagram.
TEST(IOBuffer, GathersForwardWritesAndARunSentAgainEachIntoItsOwnBlocks) {
    TempFolderFiles files;
    const auto ref = random_bytes(17 * kBs, 9);
    IOBuffer* buf = CreateIOBuffer("dst", IOBUF_WRITE, 4 * kBs, files.callbacks(), 0);
    ASSERT_NE(nullptr, buf);
    // 4-7 lost, then sent again; 2 and 0 arrive twice, each alone.
    for (int b : {0, 1, 2, 3, 8, 9, 4, 5, 6, 7, 10, 2, 0, 11})
        ASSERT_EQ(kBs, IOBufferWriteAt(buf, b * kBs, ref.data() + b * kBs, kBs));
    // Larger than a gathered block: queued on its own, behind blocks 8-11.
    ASSERT_EQ(5 * kBs, IOBufferWriteAt(buf, 12 * kBs, ref.data() + 12 * kBs, 5 * kBs));
    ASSERT_EQ(0, IOBufferFlush(buf));
    const std::vector<std::pair<Op, int64_t>> want = {
        {Op::Write, 4 * kBs},    // blocks 0-3, at the file's position
        {Op::Write, 4 * kBs},    // the run 4-7 sent again, queued when 2 broke it
        {Op::WriteAt, 2 * kBs},  // 2 alone, queued when 0 broke it
        {Op::WriteAt, 8 * kBs},  // blocks 8-11
        {Op::Write, 5 * kBs},    // the large one behind them
        {Op::WriteAt, 0},        // 0 again, gathered until the flush
    };
    EXPECT_EQ(want, io_calls(files));
    EXPECT_EQ(0, DestroyIOBuffer(buf));
    EXPECT_EQ(ref, files.get("dst"));
}

// Nothing is written for blocks never received: not into a new file, whose gap stays a
// hole, nor over what an earlier session left in the file, around the new block.
TEST(IOBuffer, OnlyTheBlocksGivenAreWrittenEachAtItsOffset) {
    const auto block = random_bytes(kBs, 13);
    const auto old = random_bytes(100 * kBs, 14);
    struct Case {
        const char* what;
        std::vector<uint8_t> before;
        int64_t at;
        bool flush;  // else the block is still gathered when the buffer goes
    };
    const Case cases[] = {{"new file, far in", {}, 1000000, true},
                          {"new file, gathered at destruction", {}, 1000000, false},
                          {"earlier bytes around it", old, 50 * kBs, true},
                          {"earlier bytes before it", old, 120 * kBs, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolderFiles files;
        if (!c.before.empty()) files.put("dst", c.before);
        IOBuffer* buf = CreateIOBuffer("dst", IOBUF_WRITE, 16 * kBs, files.callbacks(), 0);
        ASSERT_NE(nullptr, buf);
        ASSERT_EQ(kBs, IOBufferWriteAt(buf, c.at, block.data(), kBs));
        if (c.flush) {
            ASSERT_EQ(0, IOBufferFlush(buf));
        }
        EXPECT_EQ(0, DestroyIOBuffer(buf));
        const std::vector<std::pair<Op, int64_t>> want = {{Op::WriteAt, c.at}};
        EXPECT_EQ(want, io_calls(files));
        std::vector<uint8_t> expected = c.before;
        expected.resize(std::max<size_t>(expected.size(), static_cast<size_t>(c.at) + kBs));
        std::copy(block.begin(), block.end(), expected.begin() + c.at);
        EXPECT_EQ(expected, files.get("dst"));
    }
}

TEST(IOBuffer, DestroyWritesEverythingQueuedThenCloses) {
    TempFolderFiles files;
    const auto ref = random_bytes(64 * kBs + 100, 17);
    IOBuffer* buf = CreateIOBuffer("dst", IOBUF_WRITE, 2 * kBs, files.callbacks(), 0);
    ASSERT_NE(nullptr, buf);
    files.holdWrites(true);
    for (int b = 0; b < 64; b++)
        ASSERT_EQ(kBs, IOBufferWriteAt(buf, b * kBs, ref.data() + b * kBs, kBs));
    ASSERT_EQ(100, IOBufferWriteAt(buf, 64 * kBs, ref.data() + 64 * kBs, 100));  // gathered
    EXPECT_GE(IOBufferGetWriteListSize(buf), 30u);  // the writer holds at most one

    std::atomic<int32_t> rc{1};
    std::thread destroyer([&] { rc = DestroyIOBuffer(buf); });
    files.holdWrites(false);
    destroyer.join();
    EXPECT_EQ(0, rc.load());
    EXPECT_EQ(ref, files.get("dst"));
    EXPECT_EQ(Op::Close, files.calls().back().op);
}

TEST(IOBuffer, AFailedFileWriteIsReportedAndRefusesMore) {
    TempFolderFiles files;
    const auto ref = random_bytes(8 * kBs, 19);
    IOBuffer* buf = CreateIOBuffer("dst", IOBUF_WRITE, 4 * kBs, files.callbacks(), 0);
    ASSERT_NE(nullptr, buf);
    ASSERT_EQ(kBs, IOBufferWriteAt(buf, 0, ref.data(), kBs));
    ASSERT_EQ(0, IOBufferFlush(buf));
    files.failWrites(true);
    for (int b = 1; b < 6; b++)
        ASSERT_EQ(kBs, IOBufferWriteAt(buf, b * kBs, ref.data() + b * kBs, kBs));
    EXPECT_EQ(kWriteFailed, IOBufferFlush(buf));
    EXPECT_EQ(kWriteFailed, IOBufferWriteAt(buf, 6 * kBs, ref.data() + 6 * kBs, kBs));
    files.failWrites(false);
    EXPECT_EQ(kWriteFailed, DestroyIOBuffer(buf));

    // A block behind a gap fails the same way when its own write fails.
    TempFolderFiles other;
    IOBuffer* gap = CreateIOBuffer("dst", IOBUF_WRITE, 4 * kBs, other.callbacks(), 0);
    other.failWrites(true);
    ASSERT_EQ(kBs, IOBufferWriteAt(gap, 10 * kBs, ref.data(), kBs));
    EXPECT_EQ(kWriteFailed, IOBufferFlush(gap));
    other.failWrites(false);
    EXPECT_EQ(kWriteFailed, DestroyIOBuffer(gap));
}

TEST(IOBuffer, CreationFailsCleanly) {
    TempFolderFiles files;
    EXPECT_EQ(nullptr, CreateIOBuffer("missing", IOBUF_READ, kBs * 96, files.callbacks(), 0));
    EXPECT_EQ(nullptr, CreateIOBuffer("a/b", IOBUF_WRITE, kBs * 96, files.callbacks(), 0));
    EXPECT_EQ(nullptr, CreateIOBuffer("x", IOBUF_WRITE, kBs, nullptr, 0));
    EXPECT_EQ(-1, DestroyIOBuffer(nullptr));
    EXPECT_TRUE(files.calls().empty());
}
