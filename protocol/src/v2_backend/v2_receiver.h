// The receiving half: data packets are counted per channel (round trip, jitter, loss,
// rate windows), new blocks are written through the write buffer, and every 200 ms an
// acknowledgement round tells the sender the rate to use on each channel and what is
// still missing. A client receives on the caller's thread; a server child gets its
// packets from the listener's thread and runs its timer step on its routine thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "v2_backend/v2_packet.h"
#include "v2_backend/v2_session.h"

// Client: receives until the transfer ends; 0 when the whole file was received and
// written, else the session's error.
int32_t zelt_recvfile(ZeltSession* session);
// True for a data packet that belongs to this transfer's file: both channel nibbles
// agree, the block lies inside the file and the payload is exactly that block.
bool DataBlockFits(const ZeltSession* session, const DataHeader* block);
// Statistics for one data packet of this session, then the write of its block, whose
// `payload` bytes may be deciphered in place. The caller has checked DataBlockFits.
int32_t zelt_processPacket(ZeltSession* session, const DataHeader* block, uint8_t* payload);
// Writes a block seen for the first time; a repeat only counts wire bytes.
void zelt_writePackToFile(ZeltSession* session, const DataHeader* block, uint8_t* payload);
// The timer step: rate windows and estimation, the receive time-out, the acknowledgement
// round. At least every 100 ms, on the thread that owns the write buffer's flushes.
int32_t zelt_checkTimers(ZeltSession* session);
// The end of a receiving transfer: deletes (finished) or saves (unfinished, unless the
// file failed) the resume file after the write buffer is flushed, reports the end once
// and answers the result.
int32_t FinishReceiving(ZeltSession* session);
