// Byte token bucket that paces a sending WebSocket client. Not locked: the owning client's
// bucket lock guards every use.
#pragma once

#include <cstdint>

struct token_bucket {
    uint64_t rate;      // bits per second; 0 means unlimited
    uint32_t last;      // millisecond clock of the last refill; 0 until the bucket is started
    int64_t tokens;     // bytes that may be sent now
    uint64_t capacity;  // five seconds at the rate, and never less than one whole message
    uint64_t credit;    // bit-milliseconds not yet worth a whole byte
};

void token_bucket_init(token_bucket* bucket);
void token_bucket_deinit(token_bucket* bucket);
// Sets rate and capacity; tokens and last stay. 0 (-1 for null).
int32_t token_bucket_set_bitrate(token_bucket* bucket, uint64_t bits_per_second);
// Refills for the time since the last call; the first call only starts the bucket.
// -1 for null, else 0.
int32_t token_bucket_update(token_bucket* bucket, uint32_t now_ms);
// -1 for null or a count <= 0; the count when unlimited; 0 (nothing taken) when fewer tokens
// are there; else takes the count and answers it.
int64_t token_bucket_consume(token_bucket* bucket, int64_t bytes);
// As consume, without taking anything.
int64_t token_bucket_can_consume(const token_bucket* bucket, int64_t bytes);
