/*
 * Implements the pooled message buffers and the FIFO that owns them while they wait. A buffer's
 * life runs from buffer_new through filling and queueing to buffer_free, which returns its block
 * to the pool. The queue is a linked list threaded through the buffers themselves, so pushing and
 * popping allocate nothing.
 */
#include "ws_backend/ws_buffer.h"

#include <libwebsockets.h>

#include <cstring>
#include <new>

#include "v2_backend/block_pool.h"

static_assert(LWS_PRE == WS_BUFFER_PRE, "the spare room in front of a message is LWS_PRE");

buffer* buffer_new() {
    // The buffer object, its storage and the pointer to its own block share one pooled block.
    BlockData* block = TakePooledBlock(static_cast<int32_t>(sizeof(buffer)));
    if (!block) return nullptr;
    auto* b = new (block->data) buffer;
    b->block = block;
    buffer_init(b);
    return b;
}

// Also used to reuse a buffer: it leaves block alone, which buffer_free needs later, and does not
// clear the storage.
void buffer_init(buffer* b) {
    if (!b) return;
    b->data = b->storage + WS_BUFFER_PRE;
    b->len = 0;
    b->next = nullptr;
}

void buffer_free(buffer* b) {
    if (b) GivePooledBlock(b->block);
}

int32_t buffer_cap(const buffer* b) {
    return b ? WS_BUFFER_CAP : 0;
}

int32_t buffer_space(const buffer* b) {
    return b ? buffer_cap(b) - b->len : 0;
}

int32_t buffer_input(buffer* b, const void* bytes, int32_t length) {
    if (!b || !bytes || length <= 0) return -1;
    if (length > buffer_space(b)) return -2;
    std::memcpy(b->data + b->len, bytes, static_cast<size_t>(length));
    b->len += length;
    return 0;
}

void buffer_dump(const buffer* b, FILE* stream, int32_t length) {
    if (!b || !stream) return;
    int32_t n = (length <= 0 || length > b->len) ? b->len : length;
    std::fprintf(stream, "--------- buffer(%p) dump len:%u--------------\n",
                 static_cast<const void*>(b), static_cast<unsigned>(n));
    for (int32_t i = 0; i < n; ++i) {
        std::fprintf(stream, "%02x ", b->data[i]);
        if (i % 16 == 15) std::fputc('\n', stream);
    }
    std::fprintf(stream, "\n------------------------------------------------\n");
}

buffer_queue* buffer_queue_new() {
    auto* q = new (std::nothrow) buffer_queue;
    if (!q) return nullptr;
    q->head = nullptr;
    q->last = &q->head;
    q->count = 0;
    q->bytes = 0;
    return q;
}

void buffer_queue_push(buffer_queue* q, buffer* b) {
    if (!q || !b) return;
    // The old link must be cut, since this buffer becomes the tail.
    b->next = nullptr;
    *q->last = b;
    q->last = &b->next;
    q->count++;
    // Pop subtracts the length again, so len must not change while the buffer is queued.
    q->bytes += b->len;
}

void buffer_queue_push_head(buffer_queue* q, buffer* b) {
    if (!q || !b) return;
    b->next = q->head;
    // Only a push into an empty queue changes the tail.
    if (!q->head) q->last = &b->next;
    q->head = b;
    q->count++;
    q->bytes += b->len;
}

buffer* buffer_queue_pop(buffer_queue* q) {
    if (!q || !q->head) return nullptr;
    buffer* b = q->head;
    q->head = b->next;
    // Otherwise last would still point into the popped buffer, and the next push would be lost.
    if (!q->head) q->last = &q->head;
    b->next = nullptr;
    q->count--;
    q->bytes -= b->len;
    return b;
}

buffer* buffer_queue_peek(const buffer_queue* q) {
    return q ? q->head : nullptr;
}

bool buffer_queue_empty(const buffer_queue* q) {
    return !q || !q->head;
}

void buffer_queue_free(buffer_queue* q) {
    if (!q) return;
    while (buffer* b = buffer_queue_pop(q)) buffer_free(b);
    delete q;
}
