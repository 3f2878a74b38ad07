// A ring of the last 128 numbered sends and their session-clock times: the receiver
// keeps one for its acknowledgements (to time the round trip when a data packet echoes
// one), a client channel one for its handshake rounds.
#pragma once

#include <cstdint>

constexpr int kAckRingSize = 128;

struct AckBuf {
    int32_t start;  // index of the oldest entry, -1 when empty
    int32_t pos;    // index of the newest entry
    uint16_t first;
    uint16_t last;
    uint16_t ackno[kAckRingSize];
    uint32_t sendTime[kAckRingSize];
};

void initAckBuf(AckBuf* ring);
// Records a send; the oldest entry makes room once the ring is full.
void appendAckRec(AckBuf* ring, uint16_t number, uint32_t time);
// 0 and the send time of `number`; ZELT_E_NOT_FOUND when the ring does not hold it, ZELT_E_BAD_ARG
// when it is older than the oldest entry.
int32_t getAckSendTime(const AckBuf* ring, uint16_t number, uint32_t* time);
