// Message buffers and the byte-counting FIFO they wait in. A buffer is one fixed allocation
// with room in front of the message for the WebSocket frame header, so a message is built in
// place and handed to the library without copying. Buffers are blocks of the block pool:
// made by one transfer thread and freed by another, from the heaps they would leave their
// size in each thread's arena; a session holds the pool while it lives. Neither buffers nor
// queues lock: every user holds the lock of the queue's owner.
#pragma once

#include <cstdint>
#include <cstdio>

#include "v2_backend/iobuffer.h"
#include "ws_backend/ws_message.h"

constexpr int32_t WS_BUFFER_PRE = 16;  // the library's LWS_PRE on this platform
constexpr int32_t WS_BUFFER_CAP = WS_MSG_HEADER_SIZE + WS_MAX_DATA;

struct buffer {
    uint8_t storage[WS_BUFFER_PRE + WS_BUFFER_CAP];
    uint8_t* data;  // storage + WS_BUFFER_PRE
    int32_t len;
    buffer* next;
    BlockData* block;  // the pooled block the buffer lives in
};

// A new empty buffer, or null when memory runs out. The caller owns it until it is queued.
buffer* buffer_new();
void buffer_init(buffer* b);
void buffer_free(buffer* b);
int32_t buffer_cap(const buffer* b);    // WS_BUFFER_CAP; 0 for null
int32_t buffer_space(const buffer* b);  // capacity less length; 0 for null
// Appends: -1 for a null argument or a zero length, -2 when it does not fit (nothing
// appended), else 0.
int32_t buffer_input(buffer* b, const void* bytes, int32_t length);
// Debugging dump of the first `length` bytes (0: all) to `stream`.
void buffer_dump(const buffer* b, FILE* stream, int32_t length);

struct buffer_queue {
    buffer* head;
    buffer** last;  // the link to fill when appending
    int32_t count;
    int64_t bytes;  // sum of the queued buffers' lengths
};

// An empty queue, or null. The queue owns the buffers pushed into it.
buffer_queue* buffer_queue_new();
void buffer_queue_push(buffer_queue* q, buffer* b);
void buffer_queue_push_head(buffer_queue* q, buffer* b);
buffer* buffer_queue_pop(buffer_queue* q);  // the caller owns the result; null when empty
buffer* buffer_queue_peek(const buffer_queue* q);
bool buffer_queue_empty(const buffer_queue* q);
// Frees every queued buffer, then the queue.
void buffer_queue_free(buffer_queue* q);
