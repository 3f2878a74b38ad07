#include "v2_backend/block_pool.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

struct BlockPool {
    std::mutex lock;
    std::condition_variable held;  // a buffer took hold of the pool
    std::vector<BlockData*> idle;  // the most recently given last: its memory is the warmest
    int64_t bytes = 0;
    int holders = 0;
    uint64_t holds = 0;     // holds taken so far: an idle time begins anew after each
    bool trimming = false;  // a thread waits out the idle time
    std::chrono::milliseconds idleTime = kBlockPoolIdleTime;
};

// Never destroyed: a transfer thread may still give a block back while the process exits.
BlockPool& Pool() {
    static BlockPool* pool = new BlockPool;
    return *pool;
}

// Frees the kept blocks, and the memory the process no longer uses, once the pool has
// stayed unheld for its idle time; returns when a buffer holds it before.
void TrimWhenIdle() {
    BlockPool& pool = Pool();
    std::vector<BlockData*> freed;
    {
        std::unique_lock<std::mutex> guard(pool.lock);
        for (;;) {
            const uint64_t holds = pool.holds;
            const bool heldMeanwhile = pool.held.wait_for(
                guard, pool.idleTime, [&] { return pool.holders > 0 || pool.holds != holds; });
            if (pool.holders > 0) {
                pool.trimming = false;
                return;
            }
            if (!heldMeanwhile) break;
        }
        freed.swap(pool.idle);
        pool.bytes = 0;
        pool.trimming = false;
    }
    for (BlockData* block : freed) DestroyBlockData(block);
#ifdef __GLIBC__
    // Freed blocks and the transfers' other memory stay in the allocator's free lists.
    malloc_trim(0);
#endif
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

void HoldBlockPool() {
    BlockPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    ++pool.holders;
    ++pool.holds;
    pool.held.notify_all();
}

void ReleaseBlockPool() {
    BlockPool& pool = Pool();
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        if (--pool.holders > 0 || pool.trimming) return;
        pool.trimming = true;
        try {
            // Detached: it ends within the idle time, or at the next hold.
            std::thread(TrimWhenIdle).detach();
            return;
        } catch (const std::system_error&) {
            pool.trimming = false;
        }
    }
    // No thread to wait with: the blocks stay until the next idle time.
}

void SetBlockPoolIdleTime(std::chrono::milliseconds idle) {
    BlockPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.idleTime = idle;
}
