// File blocks kept for reuse across buffers and sessions. Fresh memory for every block of
// every session costs a page fault per page, which on a fast link was a fifth of a
// transfer's CPU. Blocks of kPooledBlockLeast bytes or more are kept, at most
// kBlockPoolBytes of them idle: a block given to a full pool frees those given longest ago.
// Smaller blocks are freed. The buffers that take and give blocks hold the pool while they
// live; once none has held it for its idle time, the pool frees what it keeps and the
// process hands its free memory back to the system, so that an idle program keeps none of
// it. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "v2_backend/iobuffer.h"

constexpr int64_t kBlockPoolBytes = int64_t{64} << 20;
constexpr int32_t kPooledBlockLeast = 65536;

// A block of that capacity at offset 0 with nothing used: a kept one when there is one.
// Null when memory is short.
BlockData* TakePooledBlock(int32_t capacity);
// Keeps the block for reuse (or frees it when it is too small or too large). Null accepted.
void GivePooledBlock(BlockData* block);
// Bytes of the blocks kept idle now.
int64_t PooledBlockBytes();

// A buffer that takes and gives blocks holds the pool from its start to its end.
void HoldBlockPool();
void ReleaseBlockPool();
// How long the pool stays unheld before it frees what it keeps.
constexpr std::chrono::milliseconds kBlockPoolIdleTime{2000};
// Sets that time (kBlockPoolIdleTime at start); tests shorten it.
void SetBlockPoolIdleTime(std::chrono::milliseconds idle);
