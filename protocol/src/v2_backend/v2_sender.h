// The sending half: blocks go out at each channel's token rate, which the receiver's
// acknowledgements set, and the bitmap scheduler picks which block is next (new ones,
// and resends of what the receiver still misses). A client sends on the caller's thread
// with an acknowledgement thread beside it; a server child sends on its routine thread and
// gets its acknowledgements from the listener. The sending thread earns its own tokens.
#pragma once

#include <cstdint>

struct ZeltSession;
struct ZeltBlock;
struct ChannelReport;
struct BitmapList;

// Client: starts the acknowledgement thread, then sends on the calling thread.
int32_t zelt_sendfile(ZeltSession* session);
// Sends the file until the receiver holds all of it; reports the end once. 0 or a ZeltError
// (ZELT_E_TIMEOUT no acknowledgement for 5 s, or none that confirmed a new block for 30 s,
// ZELT_E_STOPPED stopped or reset, ZELT_E_SEND a send or read failure, ZELT_E_FILE_ACCESS no
// read buffer, ZELT_E_NO_MEMORY no send batch).
int32_t SendFileRoutine(ZeltSession* session);
// The sending thread's: adds to each active channel the tokens its sending rate earned
// since the last count. A channel's first count only starts its clock.
void EarnTokens(ZeltSession* session);
// Blocks of `blockSize` bytes that `elapsedUsec` microseconds at `rate` bytes per second
// earn, counting *carry, the part of a block earned before; *carry keeps what is left.
uint64_t TokensEarned(int64_t elapsedUsec, uint32_t rate, int32_t blockSize, uint64_t* carry);
// Takes `most` tokens of the lowest channel index holding that many, sets *channel to it and
// answers how many it took, earning them first; sleeps 2 to 8 ms at a time (as long as a batch
// of 64 blocks takes on the fastest channel) while none does, and after a sleep takes up to
// `most` of the lowest channel index holding any. 0 when it slept 100 ms without any; -1 once
// the session closed.
int32_t WaitForTokens(ZeltSession* session, int32_t most, int32_t* channel);
// Loads the blocks `ids` (up to a batch of 64; an id at or past the file's end is passed
// over) into `blocks`, block i's bytes at payloads[i]: in place in the read buffer when they
// travel clear and read-ahead holds them (pinned until IOBufferUnpin), else read into
// blocks[i].payload() and enciphered there. *loaded: how many blocks are ready. 0, or
// ZELT_E_FILE_ACCESS when one cannot be read or enciphered (those before it are ready).
int32_t LoadBlocks(ZeltSession* session, const int64_t* ids, int32_t count, ZeltBlock* blocks,
                   const uint8_t** payloads, int32_t* loaded);
// Sends `count` loaded blocks on `channel`, block i's payload at payloads[i]; *sent: how many
// left, the first ones (the channel's packet numbers go on from the last of them). 0 (also when
// the socket stayed busy for 100 ms and blocks were skipped), or ZELT_E_SEND for a channel below
// 0 or a failed wait for room.
int32_t unreliableSendBlocks(ZeltSession* session, int channel, ZeltBlock* blocks,
                             const uint8_t* const* payloads, int count, int* sent);
// Takes one channel's report of an acknowledgement: its asked rate (unless the session is
// paced), rtt, jitter and counts; `list` (may be null) gets the rtt's resend time-out.
void ApplyReport(ZeltSession* session, const ChannelReport& report, BitmapList* list);
// Applies one acknowledgement. 0; ZELT_E_STALE_ACK older than the last one; ZELT_E_SEND a reset;
// ZELT_E_BAD_ARG not an acknowledgement.
int32_t processZeltAck(ZeltSession* session, const uint8_t* packet, int length);
// Client thread body: reads acknowledgements from the ready channels.
void zelt_ackRoutine(ZeltSession* session);
