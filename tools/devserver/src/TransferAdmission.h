// Whether a protocol peer lets a transfer in: the decision on one handshake, the same for
// the UDP and the WebSocket peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "SegmentStore.h"

namespace devserver {

struct Admission {
    int32_t result = 0;          // 0, or the ZeltError whose status the client gets
    int32_t encryptionType = 0;  // when admitted: the cipher of the segment's file
};

// In this order: a handshake refusal set by a test (its status); authentication bytes that
// are not exactly the value for `name` (-479); a name that is not a Segment_ID of a live
// package (-493). Thread: any; consumes one use of a counted refusal.
Admission AdmitTransfer(SegmentStore& store, const std::string& name, const void* auth,
                        size_t authLength);

// The ZeltError a server answers to send a handshake status: 1 -493, 2 -484, 4 -486,
// 5 -479; every other status becomes -494, which goes out as 6 (the clients take 3, 6 and
// 7 to 255 alike).
int32_t ErrorForStatus(int status);

}  // namespace devserver
