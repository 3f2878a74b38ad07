#include "v2_backend/block_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

// Memory given back is what the next block of its capacity gets, cleared; blocks below the
// least pooled size are not kept; a full pool frees the blocks given longest ago.
TEST(BlockPool, ReusesGivenBlocksAndFreesTheOldestWhenFull) {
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
