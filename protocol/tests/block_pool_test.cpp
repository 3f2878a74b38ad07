#include "v2_backend/block_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "Poll.h"
#include "temp_folder_files.h"

namespace {

// The pool is the process's own, shared with the other tests of this program (every IOBuffer
// takes and gives its blocks): each test here starts from an empty pool and leaves the idle
// time as it found it.
class BlockPool : public ::testing::Test {
protected:
    void SetUp() override {
        // Unheld for a moment: whatever earlier tests left is freed.
        SetBlockPoolIdleTime(std::chrono::milliseconds(1));
        HoldBlockPool();
        ReleaseBlockPool();
        ASSERT_TRUE(nrx::test::PollUntil([] { return PooledBlockBytes() == 0; }));
    }
    void TearDown() override { SetBlockPoolIdleTime(kBlockPoolIdleTime); }
};

// Holds the pool while it lives, as a buffer does: nothing it keeps is freed meanwhile.
struct PoolHold {
    PoolHold() { HoldBlockPool(); }
    ~PoolHold() { ReleaseBlockPool(); }
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;
};

}  // namespace

// Memory given back is what the next block of its capacity gets, cleared; blocks below the
// least pooled size are not kept; a full pool frees the blocks given longest ago.
TEST_F(BlockPool, ReusesGivenBlocksAndFreesTheOldestWhenFull) {
    const PoolHold hold;
    BlockData* block = TakePooledBlock(kPooledBlockLeast);
    ASSERT_NE(block, nullptr);
    const uint8_t* memory = block->data;
    block->offset = 7;
    block->used = 5;
    GivePooledBlock(block);
    EXPECT_EQ(PooledBlockBytes(), kPooledBlockLeast);
    block = TakePooledBlock(kPooledBlockLeast);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->data, memory);
    EXPECT_EQ(block->offset, 0);
    EXPECT_EQ(block->used, 0);
    EXPECT_EQ(PooledBlockBytes(), 0);
    GivePooledBlock(block);

    GivePooledBlock(TakePooledBlock(kPooledBlockLeast - 1));
    EXPECT_EQ(PooledBlockBytes(), kPooledBlockLeast) << "a small block is not kept";

    // Five blocks of a quarter of the pool: the oldest two given (the small one kept first,
    // then the first quarter) make room for the last.
    const auto quarter = static_cast<int32_t>(kBlockPoolBytes / 4);
    std::vector<BlockData*> quarters;
    for (int i = 0; i < 5; ++i) quarters.push_back(TakePooledBlock(quarter));
    std::set<const uint8_t*> kept;
    for (int i = 0; i < 5; ++i) {
        ASSERT_NE(quarters[i], nullptr);
        if (i > 0) kept.insert(quarters[i]->data);
        GivePooledBlock(quarters[i]);
    }
    EXPECT_EQ(PooledBlockBytes(), kBlockPoolBytes);
    for (int i = 0; i < 4; ++i) {
        BlockData* again = TakePooledBlock(quarter);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(kept.erase(again->data), 1u) << "taken " << i;
        DestroyBlockData(again);
    }
    EXPECT_EQ(PooledBlockBytes(), 0);
}

// What the pool keeps stays while a buffer holds it, also past its idle time, and for an
// idle time after the last has let go, when one takes hold again within it; then it is freed.
TEST_F(BlockPool, FreesWhatItKeepsOnceNoBufferHeldItForItsIdleTime) {
    SetBlockPoolIdleTime(std::chrono::milliseconds(50));
    const auto keep = [] { GivePooledBlock(TakePooledBlock(kPooledBlockLeast)); };
    HoldBlockPool();
    keep();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(PooledBlockBytes(), kPooledBlockLeast) << "held";
    ReleaseBlockPool();
    HoldBlockPool();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(PooledBlockBytes(), kPooledBlockLeast) << "held again within the idle time";
    ReleaseBlockPool();
    EXPECT_TRUE(nrx::test::PollUntil([] { return PooledBlockBytes() == 0; }));

    // A read buffer holds the pool for its life.
    TempFolderFiles files;
    files.put("src", std::vector<uint8_t>(3 * kPooledBlockLeast, 7));
    IOBuffer* buffer = CreateIOBuffer("src", IOBUF_READ, 3 * kPooledBlockLeast, files.callbacks(),
                                      3 * kPooledBlockLeast);
    ASSERT_NE(buffer, nullptr);
    keep();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(PooledBlockBytes(), kPooledBlockLeast) << "held by the buffer";
    DestroyIOBuffer(buffer);
    EXPECT_GT(PooledBlockBytes(), kPooledBlockLeast) << "the buffer's blocks given back";
    EXPECT_TRUE(nrx::test::PollUntil([] { return PooledBlockBytes() == 0; }));
}
