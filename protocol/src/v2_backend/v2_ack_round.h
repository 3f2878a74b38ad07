// One acknowledgement round of a receiving session: the per-channel reports (round trip,
// jitter, loss, rates) and what of the file is still missing, cut into packets. The
// receiver sends a round every 200 ms; the control packets answer a late data packet
// with a single one.
#pragma once

#include <cstdint>

#include "v2_backend/v2_packet.h"
#include "v2_backend/v2_session.h"

// Builds the acknowledgement packets of one round (at most `max`) with the current
// acknowledgement number; answers the count.
int generateZeltAck(ZeltSession* session, bool finished, uint8_t (*packets)[kAckPacketSize],
                    int* lengths, int max);
