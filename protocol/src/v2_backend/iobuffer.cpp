#include "v2_backend/iobuffer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "front/zelt_log.h"
#include "v2_backend/block_pool.h"
#include "v2_backend/mapped_memory.h"
#include "zsys/ostime.h"
#include "zsys/saturate.h"
#include "zsys/ulist.h"

struct IOBuffer {
    int32_t mode = IOBUF_READ;
    int32_t size = 0;
    void* file = nullptr;
    int64_t fileSize = 0;
    ZeltIOCallbacks cb = {};
    std::thread thread;
    std::atomic<bool> stop{false};
    bool holdsPool = false;  // takes and gives blocks of the pool
    int64_t position = 0;    // where the last sequential read or write left the file; -1 unknown

    // Write mode. The queue and the fields below it are guarded by queueLock.
    std::mutex queueLock;
    std::condition_variable queued;      // enough blocks wait, a flush waits, or stop
    std::condition_variable progressed;  // the writer finished a block
    ulist* queue = nullptr;
    bool writing = false;   // the writer holds a block it has not finished
    bool flushing = false;  // IOBufferFlush waits for the queue to empty
    uint32_t writeSpeed = 0;
    // The caller's thread alone, until destruction: the block gathering the writes that go
    // forward, and the one gathering those behind it (a lost run sent again).
    BlockData* pending = nullptr;
    BlockData* refill = nullptr;
    std::atomic<int32_t> writeError{0};

    // Read mode. aheadLock guards the blocks' offsets and used lengths and readerPos;
    // fileLock guards position, the file reads and the miss buffer. Never both at once.
    std::mutex aheadLock;
    std::condition_variable readerMoved;
    BlockData* blocks[3] = {};
    int64_t readerPos = 0;
    // The lowest offset of a block the reader holds pinned bytes of (IOBufferPeekMany): that
    // block and the ones after it stay as they are until IOBufferUnpin.
    int64_t pinnedFrom = INT64_MAX;
    uint32_t requests = 0;
    std::mutex fileLock;
    BlockData* missBuffer = nullptr;
    uint32_t misses = 0;
};

namespace {

void give_block(void* block) {
    GivePooledBlock(static_cast<BlockData*>(block));
}

// ---- write mode ----

// A block gathering writes behind the forward one holds at most this much: a run lost
// together, one coalesced message of its sender, is at most 64 KiB.
constexpr int32_t kRefillBlockBytes = 65536;

// An idle writer is woken once this many blocks wait (or by a flush or the end), and then
// writes until the queue is empty: a wake per block cost the receiving thread a futex call
// and the writer a context switch per block.
constexpr uint32_t kWriterWakeBlocks = 8;

void enqueue(IOBuffer* buf, BlockData* block) {
    bool wake;
    {
        std::lock_guard<std::mutex> guard(buf->queueLock);
        list_push_back(buf->queue, block, 0);
        wake = buf->queue->count >= kWriterWakeBlocks;
    }
    if (wake) buf->queued.notify_one();
}

BlockData* block_holding(int64_t offset, const void* data, int32_t count, int32_t capacity) {
    BlockData* block = TakePooledBlock(capacity);
    if (!block) return nullptr;
    std::memcpy(block->data, data, static_cast<size_t>(count));
    block->offset = offset;
    block->used = count;
    return block;
}

// Adds the bytes to `gathered` when they continue it and fit, else queues it and starts a
// block of `capacity` with them. With `sparseCopied`, a block at most a quarter full (a lone
// block sent again) is queued as a copy of its size and starts the next run itself, so that
// scattered losses do not each hold a whole block in the queue. False when no block could
// be had.
bool gather(IOBuffer* buf, BlockData*& gathered, int64_t offset, const void* data, int32_t count,
            int32_t capacity, bool sparseCopied) {
    if (gathered && gathered->used > 0 && offset == gathered->offset + gathered->used &&
        gathered->used + count <= gathered->capacity) {
        std::memcpy(gathered->data + gathered->used, data, static_cast<size_t>(count));
        gathered->used += count;
        return true;
    }
    BlockData* next;
    if (sparseCopied && gathered && gathered->used > 0 &&
        gathered->used <= gathered->capacity / 4 && count <= gathered->capacity) {
        BlockData* copy =
            block_holding(gathered->offset, gathered->data, gathered->used, gathered->used);
        if (!copy) return false;
        enqueue(buf, copy);
        next = gathered;
        gathered = nullptr;
        std::memcpy(next->data, data, static_cast<size_t>(count));
        next->offset = offset;
        next->used = count;
    } else if (!(next = block_holding(offset, data, count, capacity))) {
        return false;
    }
    if (gathered && gathered->used > 0)
        enqueue(buf, gathered);
    else
        GivePooledBlock(gathered);
    gathered = next;
    return true;
}

// A block goes where it belongs and nowhere else: a gap before it stays as the file has it
// (a hole, or what an earlier session wrote there). Writing zeros into the gap would put
// bytes never received into the file through the data callbacks, where the file's owner
// counts them as data, and over blocks an earlier session already wrote.
void write_block(IOBuffer* buf, const BlockData* block) {
    const ZeltIOCallbacks& cb = buf->cb;
    int32_t written = -1;
    if (block->offset == buf->position && cb.write) {
        written = cb.write(buf->file, block->data, block->used, cb.user);
    } else if (cb.writeAt) {
        written = cb.writeAt(buf->file, block->offset, block->data, block->used, cb.user);
    }
    if (written == block->used) {
        ZLOG_DEBUG("Write to file -> offset: %lld, size: %d\n",
                   static_cast<long long>(block->offset), block->used);
        buf->position = block->offset + block->used;
    } else {
        ZLOG_ERR("Write file failed, ret=%d, bytes: %d \n", written, block->used);
        buf->writeError.store(kWriteFailed);
        buf->position = -1;  // the file position is unknown now
    }
}

void WriteRoutine(IOBuffer* buf) {
    struct timeval t0;
    TimeNow(&t0);
    int64_t intervalBytes = 0;
    for (;;) {
        std::unique_lock<std::mutex> guard(buf->queueLock);
        const uint32_t elapsed = TimeNowJiffies(&t0);
        if (elapsed >= 1000) {
            buf->writeSpeed = saturate_u32(intervalBytes * 1000 / elapsed);
            intervalBytes = 0;
            TimeNow(&t0);
        }
        if (buf->queue->count == 0) {
            buf->queued.wait(guard, [buf] {
                const uint32_t count = buf->queue->count;
                return count >= kWriterWakeBlocks || (count > 0 && buf->flushing) ||
                       buf->stop.load();
            });
        }
        auto* block = static_cast<BlockData*>(list_pop_front(buf->queue, nullptr));
        if (!block) break;  // stopping, and everything queued is written
        buf->writing = true;
        guard.unlock();

        write_block(buf, block);
        intervalBytes += block->used;

        GivePooledBlock(block);
        guard.lock();
        buf->writing = false;
        guard.unlock();
        buf->progressed.notify_all();
    }
    for (BlockData** gathered : {&buf->pending, &buf->refill}) {
        BlockData* last = *gathered;
        if (last && last->used > 0) {
            ZLOG_DEBUG(" Last block offset %lld,  size %d \n", static_cast<long long>(last->offset),
                       last->used);
            const int32_t n = buf->cb.writeAt ? buf->cb.writeAt(buf->file, last->offset, last->data,
                                                                last->used, buf->cb.user)
                                              : -1;
            if (n != last->used) buf->writeError.store(kWriteFailed);
        }
        GivePooledBlock(last);
        *gathered = nullptr;
    }
}

// Waits while the queue is at its limit; false after 2 seconds. Called per write: the
// usual case, room at once, reads no clock.
bool wait_for_room(IOBuffer* buf) {
    const auto room = [buf] { return buf->queue->count < kWriteQueueLimit || buf->stop.load(); };
    std::unique_lock<std::mutex> guard(buf->queueLock);
    return room() ||
           buf->progressed.wait_for(guard, std::chrono::milliseconds(kWriteQueueWaitMs), room);
}

// ---- read mode ----

int32_t read_into(IOBuffer* buf, int64_t offset, uint8_t* into, int32_t count) {
    const ZeltIOCallbacks& cb = buf->cb;
    if (offset == buf->position && cb.read) return cb.read(buf->file, into, count, cb.user);
    return cb.readAt ? cb.readAt(buf->file, offset, into, count, cb.user) : -1;
}

bool holds(const BlockData* block, int64_t offset, int32_t length) {
    return block->offset <= offset && offset + length <= block->offset + block->used;
}

// Wakes the read-ahead thread when it can act: at the first request, or once the reader has
// left the first block behind (and holds no bytes of it). A wake per block read would cost
// two futex calls and two context switches per packet. Called with the ahead lock held.
void wake_if_due(IOBuffer* buf, bool first) {
    const BlockData* oldest = buf->blocks[0];
    if (first || oldest->offset + oldest->capacity <= std::min(buf->readerPos, buf->pinnedFrom)) {
        buf->readerMoved.notify_one();
    }
}

// The reader asks for `length` bytes at `offset`. Called with the ahead lock held.
void note_request(IOBuffer* buf, int64_t offset, int32_t length) {
    if (offset + length > buf->readerPos) {
        const bool first = buf->readerPos <= 0;
        buf->readerPos = offset + length;
        wake_if_due(buf, first);
    }
    buf->requests++;
}

// Keeps the blocks ahead of the reader full: once the reader has left the first block
// behind and holds no pinned bytes of it, that block moves past the last one, so two stay
// ahead; a reader past all three gets the recycled one at its position. Reads without a
// pause while a block has room and sleeps while all are full; the reader wakes it when it
// leaves the first one behind.
void ReadRoutine(IOBuffer* buf) {
    bool laidOut = false;
    while (!buf->stop.load()) {
        std::unique_lock<std::mutex> ahead(buf->aheadLock);
        buf->readerMoved.wait(ahead, [buf] { return buf->readerPos > 0 || buf->stop.load(); });
        if (buf->stop.load()) break;
        const int32_t capacity = buf->blocks[0]->capacity;
        if (!laidOut) {
            for (int i = 0; i < 3; i++) {
                buf->blocks[i]->offset = buf->readerPos + static_cast<int64_t>(i) * capacity;
                buf->blocks[i]->used = 0;
            }
            laidOut = true;
        }
        if (buf->blocks[0]->offset + capacity <= std::min(buf->readerPos, buf->pinnedFrom)) {
            BlockData* recycled = buf->blocks[0];
            const int64_t next = buf->blocks[2]->offset + capacity;
            buf->blocks[0] = buf->blocks[1];
            buf->blocks[1] = buf->blocks[2];
            buf->blocks[2] = recycled;
            recycled->used = 0;
            recycled->offset = std::max(next, buf->readerPos);
        }
        BlockData* block = nullptr;
        for (BlockData* candidate : buf->blocks) {
            if (candidate->used < candidate->capacity &&
                (buf->fileSize <= 0 || candidate->offset + candidate->used < buf->fileSize)) {
                block = candidate;
                break;
            }
        }
        if (!block) {
            // All full, or nothing left to read ahead: wait for the reader to move on.
            buf->readerMoved.wait_for(ahead, std::chrono::milliseconds(100));
            continue;
        }
        const int64_t at = block->offset + block->used;
        const int32_t want = std::min(block->capacity - block->used, kReadAheadChunkBytes);
        uint8_t* into = block->data + block->used;
        ahead.unlock();

        int32_t n;
        {
            std::lock_guard<std::mutex> file(buf->fileLock);
            n = read_into(buf, at, into, want);
            // A read that failed or found nothing may still have moved the file.
            buf->position = n > 0 ? at + n : -1;
        }
        if (n <= 0) {
            ZLOG_ERR("Read file err: %d \n", n);
            return;
        }
        ahead.lock();
        block->used += n;
    }
}

void release(IOBuffer* buf) {
    if (buf->queue) list_free(buf->queue, give_block);
    for (BlockData*& block : buf->blocks) GivePooledBlock(block);
    GivePooledBlock(buf->missBuffer);
    GivePooledBlock(buf->pending);
    GivePooledBlock(buf->refill);
    if (buf->holdsPool) ReleaseBlockPool();
    delete buf;
}

// Blocks of this size or more are mapped apart from the allocator's heaps (mapped_memory.h).
constexpr int32_t kMappedBlockLeast = 65536;

uint8_t* NewBlockMemory(int32_t capacity) {
    if (capacity < kMappedBlockLeast) return new (std::nothrow) uint8_t[std::max(capacity, 1)];
    return static_cast<uint8_t*>(MapMemory(static_cast<size_t>(capacity)));
}

void FreeBlockMemory(uint8_t* memory, int32_t capacity) {
    if (capacity < kMappedBlockLeast) {
        delete[] memory;
    } else {
        UnmapMemory(memory, static_cast<size_t>(capacity));
    }
}

}  // namespace

BlockData* CreateBlockData(int32_t capacity) {
    auto* block = new (std::nothrow) BlockData{0, nullptr, 0, capacity};
    if (!block) return nullptr;
    block->data = NewBlockMemory(capacity);
    if (!block->data) {
        delete block;
        return nullptr;
    }
    return block;
}

int32_t DestroyBlockData(BlockData* block) {
    if (block) {
        FreeBlockMemory(block->data, block->capacity);
        delete block;
    }
    return 0;
}

IOBuffer* CreateIOBuffer(const char* path, int32_t mode, int32_t size,
                         const ZeltIOCallbacks* callbacks, int64_t fileSize) {
    if (!callbacks || !callbacks->open || size < 0) return nullptr;
    auto* buf = new (std::nothrow) IOBuffer;
    if (!buf) return nullptr;
    buf->mode = mode == IOBUF_WRITE ? IOBUF_WRITE : IOBUF_READ;
    buf->size = size;
    buf->fileSize = fileSize;
    buf->cb = *callbacks;
    const int32_t flags = buf->mode == IOBUF_WRITE ? ZELT_FILE_DATA_WRITE : ZELT_FILE_DATA_READ;
    buf->file = buf->cb.open(path, flags, buf->cb.user);
    if (!buf->file) {
        delete buf;
        return nullptr;
    }
    if (size == 0) return buf;

    HoldBlockPool();
    buf->holdsPool = true;
    bool made;
    if (buf->mode == IOBUF_WRITE) {
        buf->queue = list_new();
        made = buf->queue != nullptr;
    } else {
        for (BlockData*& block : buf->blocks) block = TakePooledBlock(size / 3);
        buf->missBuffer = TakePooledBlock(kIOChunkBytes);
        made = buf->blocks[0] && buf->blocks[1] && buf->blocks[2] && buf->missBuffer;
    }
    if (made) {
        try {
            buf->thread = buf->mode == IOBUF_WRITE ? std::thread(WriteRoutine, buf)
                                                   : std::thread(ReadRoutine, buf);
        } catch (const std::system_error&) {
            made = false;
        }
    }
    if (!made) {
        if (buf->cb.close) buf->cb.close(buf->file, buf->cb.user);
        release(buf);
        return nullptr;
    }
    return buf;
}

int32_t DestroyIOBuffer(IOBuffer* buf) {
    if (!buf) return -1;
    if (buf->thread.joinable()) {
        {
            std::lock_guard<std::mutex> q(buf->queueLock);
            std::lock_guard<std::mutex> a(buf->aheadLock);
            buf->stop.store(true);
        }
        buf->queued.notify_all();
        buf->readerMoved.notify_all();
        buf->thread.join();
    }
    const int32_t rc = buf->writeError.load();
    if (buf->cb.close) buf->cb.close(buf->file, buf->cb.user);
    release(buf);
    return rc;
}

int32_t IOBufferReadAt(IOBuffer* buf, int64_t offset, void* destination, int32_t length) {
    if (buf->size == 0)
        return buf->cb.readAt ? buf->cb.readAt(buf->file, offset, destination, length, buf->cb.user)
                              : -1;
    if (length <= 0) return 0;
    // Only this thread changes the miss buffer.
    if (holds(buf->missBuffer, offset, length)) {
        std::memcpy(destination, buf->missBuffer->data + (offset - buf->missBuffer->offset),
                    static_cast<size_t>(length));
        return length;
    }
    {
        std::lock_guard<std::mutex> ahead(buf->aheadLock);
        note_request(buf, offset, length);
        for (const BlockData* block : buf->blocks) {
            if (holds(block, offset, length)) {
                std::memcpy(destination, block->data + (offset - block->offset),
                            static_cast<size_t>(length));
                return length;
            }
        }
    }
    std::lock_guard<std::mutex> file(buf->fileLock);
    BlockData* miss = buf->missBuffer;
    const int32_t n = read_into(buf, offset, miss->data, kIOChunkBytes);
    buf->misses++;
    if (n <= 0) {
        buf->position = -1;  // the file position is unknown now
        return -1;
    }
    buf->position = offset + n;
    miss->offset = offset;
    miss->used = n;
    if (buf->misses % 100 == 0)
        ZLOG_INFO("[%d]Miss hitting buffer : %lld, miss ratio : %u / %u, lock: 0x%p\n", buf->misses,
                  static_cast<long long>(offset), buf->misses, buf->requests,
                  static_cast<void*>(&buf->fileLock));
    const int32_t copied = std::min(length, n);
    std::memcpy(destination, miss->data, static_cast<size_t>(copied));
    return copied;
}

void IOBufferPeekMany(IOBuffer* buf, const int64_t* offsets, const int32_t* lengths, int32_t count,
                      const uint8_t** held) {
    std::fill(held, held + count, nullptr);
    if (buf->size == 0 || buf->mode != IOBUF_READ) return;
    std::lock_guard<std::mutex> ahead(buf->aheadLock);
    for (int32_t i = 0; i < count; ++i) {
        if (lengths[i] <= 0) continue;
        note_request(buf, offsets[i], lengths[i]);
        for (const BlockData* block : buf->blocks) {
            if (holds(block, offsets[i], lengths[i])) {
                buf->pinnedFrom = std::min(buf->pinnedFrom, block->offset);
                held[i] = block->data + (offsets[i] - block->offset);
                break;
            }
        }
    }
}

void IOBufferUnpin(IOBuffer* buf) {
    if (buf->size == 0 || buf->mode != IOBUF_READ) return;
    std::lock_guard<std::mutex> ahead(buf->aheadLock);
    if (buf->pinnedFrom == INT64_MAX) return;
    buf->pinnedFrom = INT64_MAX;
    wake_if_due(buf, false);
}

int32_t IOBufferWriteAt(IOBuffer* buf, int64_t offset, const void* data, int32_t count) {
    if (buf->size == 0)
        return buf->cb.writeAt ? buf->cb.writeAt(buf->file, offset, data, count, buf->cb.user) : -1;
    ZLOG_DEBUG("Write to iobuf-> offset: %lld, %d \n", static_cast<long long>(offset), count);
    if (buf->stop.load() || count < 0) return -1;
    if (const int32_t err = buf->writeError.load()) return err;
    if (!wait_for_room(buf)) return -1;

    BlockData*& pending = buf->pending;
    if (count > buf->size) {
        // Larger than a gathered block: its own block, behind what is gathered so far.
        BlockData* block = block_holding(offset, data, count, count);
        if (!block) return kNoBlockMemory;
        if (pending && pending->used > 0) {
            enqueue(buf, pending);
            pending = nullptr;
        }
        enqueue(buf, block);
        return count;
    }
    // Behind the forward block's start: a block sent again, most often one of a lost run
    // that comes again in order, gathered apart so that the run costs one block and write.
    const bool behind = pending && pending->used > 0 && offset < pending->offset;
    const int32_t capacity = behind ? std::min(buf->size, kRefillBlockBytes) : buf->size;
    return gather(buf, behind ? buf->refill : pending, offset, data, count,
                  std::max(capacity, count), behind)
               ? count
               : kNoBlockMemory;
}

int32_t IOBufferFlush(IOBuffer* buf) {
    if (buf->size == 0 || buf->mode != IOBUF_WRITE) return buf->writeError.load();
    for (BlockData** gathered : {&buf->pending, &buf->refill}) {
        if (*gathered && (*gathered)->used > 0) {
            enqueue(buf, *gathered);
            *gathered = nullptr;
        }
    }
    std::unique_lock<std::mutex> guard(buf->queueLock);
    buf->flushing = true;
    buf->queued.notify_one();
    buf->progressed.wait(guard, [buf] { return buf->queue->count == 0 && !buf->writing; });
    buf->flushing = false;
    return buf->writeError.load();
}

uint32_t IOBufferGetWriteListSize(IOBuffer* buf) {
    if (buf->size == 0 || !buf->queue) return 0;
    std::lock_guard<std::mutex> guard(buf->queueLock);
    return ulist_size(buf->queue);
}

uint32_t IOBufferGetWriteSpeed(IOBuffer* buf) {
    if (buf->size == 0) return 0;
    std::lock_guard<std::mutex> guard(buf->queueLock);
    return buf->writeSpeed;
}
