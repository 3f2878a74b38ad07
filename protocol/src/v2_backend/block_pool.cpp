#include "v2_backend/block_pool.h"

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct BlockPool {
    std::mutex lock;
    std::vector<BlockData*> idle;  // the most recently given last: its memory is the warmest
    int64_t bytes = 0;
};

// Never destroyed: a transfer thread may still give a block back while the process exits.
BlockPool& Pool() {
    static BlockPool* pool = new BlockPool;
    return *pool;
}

}  // namespace

BlockData* TakePooledBlock(int32_t capacity) {
    BlockPool& pool = Pool();
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        for (size_t i = pool.idle.size(); i-- > 0;) {
            BlockData* block = pool.idle[i];
            if (block->capacity != capacity) continue;
            pool.idle.erase(pool.idle.begin() + static_cast<std::ptrdiff_t>(i));
            pool.bytes -= capacity;
            block->offset = 0;
            block->used = 0;
            return block;
        }
    }
    return CreateBlockData(capacity);
}

void GivePooledBlock(BlockData* block) {
    if (!block) return;
    if (block->capacity < kPooledBlockLeast || block->capacity > kBlockPoolBytes) {
        DestroyBlockData(block);
        return;
    }
    BlockPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    // The blocks given longest ago make room: what the transfers of now use stays.
    size_t oldest = 0;
    while (pool.bytes + block->capacity > kBlockPoolBytes) {
        pool.bytes -= pool.idle[oldest]->capacity;
        DestroyBlockData(pool.idle[oldest++]);
    }
    pool.idle.erase(pool.idle.begin(), pool.idle.begin() + static_cast<std::ptrdiff_t>(oldest));
    try {
        pool.idle.push_back(block);
        pool.bytes += block->capacity;
    } catch (const std::bad_alloc&) {
        DestroyBlockData(block);  // no room to note it
    }
}

int64_t PooledBlockBytes() {
    BlockPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    return pool.bytes;
}
