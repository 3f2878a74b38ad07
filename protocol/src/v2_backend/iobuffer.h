// Buffered file access of a UDP transfer, so that the network loops never wait for the
// disk. All file access goes through the transfer's ZeltIOCallbacks (open, close, read,
// write, seek, readAt, writeAt).
//
// Callback position contract: readAt and writeAt leave the file position at
// offset + count, exactly as seek followed by read or write would. The buffer keeps track
// of that position and uses plain read or write when the file already stands at the
// wanted offset; a callback table that breaks the contract gets data written to or read
// from the wrong place.
//
// Read mode (the sender): a read-ahead thread keeps three blocks of size / 3 bytes filled
// from the reader's position on, the two past the reader's block full while the reader
// moves on; a request no block holds is served by one direct read into a 64 KiB miss
// buffer.
// Write mode (the receiver): writes are gathered into blocks of up to size bytes and
// written by a writer thread in queue order, each at its own offset: nothing is written
// for blocks never received. Writes behind the block being gathered (blocks sent again)
// are gathered apart, into blocks of up to 64 KiB, so that a lost run sent again in order
// costs the receiving thread no allocation and the writer one write. An idle writer wakes
// once eight blocks wait, or for a flush or the end. The writer measures the write speed
// once a second.
// Size 0: no thread; every read and write goes straight to readAt / writeAt.
//
// Blocks come from and go back to the block pool (block_pool.h).
//
// Threads: one thread creates, uses and destroys the buffer (the reader in read mode, the
// receiver in write mode). The callbacks also run on the buffer's own thread, never on two
// threads at once for the same buffer.
#pragma once

#include <cstdint>

#include "zelt/zelt.h"

enum IOBufferMode : int32_t { IOBUF_READ = 0, IOBUF_WRITE = 1 };

constexpr int32_t kIOChunkBytes = 65536;          // miss buffer: a pooled block
constexpr int32_t kReadAheadChunkBytes = 262144;  // largest read-ahead read
constexpr uint32_t kWriteQueueLimit = 8000;       // queued blocks before writers wait
constexpr int32_t kWriteQueueWaitMs = 2000;       // then IOBufferWriteAt gives up
constexpr int32_t kWriteFailed = -1000;           // every write after a failed file write
constexpr int32_t kNoBlockMemory = -998;          // a write block could not be allocated

// One piece of file data.
struct BlockData {
    int64_t offset;
    uint8_t* data;  // owned
    int32_t used;
    int32_t capacity;
};

// A block of that capacity at offset 0 with nothing used, or null when memory is short.
BlockData* CreateBlockData(int32_t capacity);
// Frees data and record; null accepted. 0.
int32_t DestroyBlockData(BlockData* block);

struct IOBuffer;

// Opens path through the callbacks (flags 0 in read mode, 2 in write mode) and starts the
// mode's thread unless size is 0. fileSize (read mode) is where read-ahead stops; 0 or less:
// no limit. The table is copied. Null when the file cannot be opened or memory or the
// thread cannot be had; nothing stays open then. The caller owns the buffer.
IOBuffer* CreateIOBuffer(const char* path, int32_t mode, int32_t size,
                         const ZeltIOCallbacks* callbacks, int64_t fileSize);
// Write mode: writes every queued block and then the gathered ones, in order, and ends the
// writer. Every mode: stops the thread, closes the file and frees everything.
// 0; -1000 when any file write of the buffer failed; -1 for a null buffer.
int32_t DestroyIOBuffer(IOBuffer* buffer);

// Read mode. Bytes copied (at most length, fewer only past a 64 KiB miss read or at the
// end of the file), or -1 when the file read fails.
int32_t IOBufferReadAt(IOBuffer* buffer, int64_t offset, void* destination, int32_t length);
// Read mode, for `count` requests in a row under one hold of the buffer's lock: where a
// read-ahead block holds all `lengths[i]` bytes at `offsets[i]`, held[i] is those bytes in
// place (no copy), else null (read them with IOBufferReadAt). The reader moves on as with
// IOBufferReadAt, but the bytes and the block around them stay where they are until
// IOBufferUnpin; the reader must not change them.
void IOBufferPeekMany(IOBuffer* buffer, const int64_t* offsets, const int32_t* lengths,
                      int32_t count, const uint8_t** held);
// Read mode: the reader is done with every byte IOBufferPeekMany gave it; read-ahead may reuse
// their blocks.
void IOBufferUnpin(IOBuffer* buffer);

// Write mode. Takes the data: count; -1 when the buffer is stopping or the queue stayed
// full for 2 seconds (data not taken); -998 no memory; -1000 an earlier file write failed.
int32_t IOBufferWriteAt(IOBuffer* buffer, int64_t offset, const void* data, int32_t count);
// Write mode: queues the gathered blocks and waits until the writer has written everything
// taken so far. 0, or -1000 when a file write failed. A receiver calls it before it
// declares the transfer complete or saves its resume file.
int32_t IOBufferFlush(IOBuffer* buffer);
// Blocks waiting to be written; 0 for a pass-through buffer.
uint32_t IOBufferGetWriteListSize(IOBuffer* buffer);
// Bytes per second of the writer's last one-second interval; 0 for a pass-through buffer.
uint32_t IOBufferGetWriteSpeed(IOBuffer* buffer);
