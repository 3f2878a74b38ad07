/*
 * Keeps numbered sends and their times in a fixed ring where the newest overwrites the oldest;
 * first mirrors the number at start, so a lookup computes its slot instead of searching.
 */
#include "v2_backend/v2_ack_ring.h"

#include "v2_backend/v2_seqno.h"
#include "zelt/zelt_error.h"

void initAckBuf(AckBuf* ring) {
    ring->start = -1;
    ring->pos = -1;
    ring->first = 0;
    ring->last = 0;
}

void appendAckRec(AckBuf* ring, uint16_t number, uint32_t time) {
    if (ring->start < 0) {
        ring->start = 0;
        ring->pos = 0;
        ring->first = number;
    } else {
        ring->pos = (ring->pos + 1) % kAckRingSize;
        // With start 0 and pos 127, the next append lands on slot 0, so start moves to 1 and first
        // follows it.
        if (ring->pos == ring->start) {
            ring->start = (ring->start + 1) % kAckRingSize;
            ring->first = ring->ackno[ring->start];
        }
    }
    ring->last = number;
    ring->ackno[ring->pos] = number;
    ring->sendTime[ring->pos] = time;
}

int32_t getAckSendTime(const AckBuf* ring, uint16_t number, uint32_t* time) {
    if (ring->start < 0) return ZELT_E_NOT_FOUND;
    const int32_t k = seqnoOffset(number, ring->first);
    if (k < 0) return ZELT_E_BAD_ARG;
    // This holds for numbers appended one after another: with start 5 and first 100, number 103 is
    // in slot 8.
    const int32_t i = (ring->start + k) % kAckRingSize;
    if (ring->ackno[i] != number) return ZELT_E_NOT_FOUND;
    *time = ring->sendTime[i];
    return VRIP_SUCCESS;
}
