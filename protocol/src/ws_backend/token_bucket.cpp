#include "ws_backend/token_bucket.h"

#include <algorithm>
#include <cstring>

#include "ws_backend/ws_buffer.h"

namespace {

// Refills never look further back than this, which also keeps rate x time within 64 bits.
constexpr uint32_t kMaxRefillMs = 10000;

}  // namespace

void token_bucket_init(token_bucket* bucket) {
    if (bucket) std::memset(bucket, 0, sizeof *bucket);
}

void token_bucket_deinit(token_bucket*) {}

int32_t token_bucket_set_bitrate(token_bucket* bucket, uint64_t bits_per_second) {
    if (!bucket) return -1;
    bucket->rate = bits_per_second;
    // A capacity below one message would never let that message out at a low rate.
    bucket->capacity = std::max<uint64_t>(bits_per_second * 5 / 8, WS_BUFFER_CAP);
    return 0;
}

int32_t token_bucket_update(token_bucket* bucket, uint32_t now_ms) {
    if (!bucket) return -1;
    if (now_ms == 0) now_ms = 1;  // 0 marks a bucket that was never started
    if (bucket->rate != 0 && bucket->last != 0 && now_ms > bucket->last) {
        if (bucket->tokens < static_cast<int64_t>(bucket->capacity)) {
            uint64_t elapsed = std::min(now_ms - bucket->last, kMaxRefillMs);
            // Carry the fraction of a byte over, so frequent refills at a low rate add up.
            uint64_t bit_ms = bucket->credit + bucket->rate * elapsed;
            bucket->tokens += static_cast<int64_t>(bit_ms / 8000);
            bucket->credit = bit_ms % 8000;
        } else {
            bucket->credit = 0;
        }
    }
    bucket->last = now_ms;
    return 0;
}

int64_t token_bucket_can_consume(const token_bucket* bucket, int64_t bytes) {
    if (!bucket || bytes <= 0) return -1;
    if (bucket->rate == 0) return bytes;
    return bucket->tokens < bytes ? 0 : bytes;
}

int64_t token_bucket_consume(token_bucket* bucket, int64_t bytes) {
    int64_t granted = token_bucket_can_consume(bucket, bytes);
    if (granted > 0 && bucket->rate != 0) bucket->tokens -= granted;
    return granted;
}
