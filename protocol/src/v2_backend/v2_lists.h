// The bitmap list each side of a transfer starts with, from the handshake's resume data.
// Called on the thread that sets the transfer up, before its other threads start.
#pragma once

#include <cstdint>

#include "v2_backend/v2_packet.h"

struct BitmapList;
struct ZeltSession;

// Sending side: a list that starts at the receiver's resume offset and holds its resume
// bitmap; an offset outside the file counts as no resume. Null when memory runs out.
BitmapList* MakeSendingList(int64_t fileSize, int32_t blockSize, const HandshakeBody& receiver);
// Receiving side: adopts `resumed` (checked to match the transfer), or makes a fresh list.
// 0, or ZELT_E_NO_MEMORY.
int32_t AdoptReceivingList(ZeltSession* session, BitmapList* resumed);
