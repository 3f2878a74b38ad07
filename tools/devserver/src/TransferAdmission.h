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

// In this order: a handshake refusal set by a test (its status); authentication bytes that are not
// exactly the value for `name` (ZELT_E_AUTH_DENIED); a name that is not a Segment_ID of a live
// package (ZELT_E_NOT_FOUND). Thread: any; consumes one use of a counted refusal.
Admission AdmitTransfer(SegmentStore& store, const std::string& name, const void* auth,
                        size_t authLength);

}  // namespace devserver
