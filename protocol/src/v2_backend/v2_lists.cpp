/*
 * Makes the block list a transfer starts from: the sender's from the offset and bitmap the
 * receiver reported, the receiver's from its own resume list or empty.
 */
#include "v2_backend/v2_lists.h"

#include "blocks/bitmap.h"
#include "v2_backend/v2_session.h"

BitmapList* MakeSendingList(int64_t fileSize, int32_t blockSize, const HandshakeBody& receiver) {
    const bool resumes =
        receiver.hasBitmap && receiver.bitmapOffset >= 0 && receiver.bitmapOffset < fileSize;
    const int64_t offset = resumes ? receiver.bitmapOffset : 0;
    BitmapList* list = CreateBitmapList(fileSize, offset, blockSize, 0);
    // Both ends read the bitmap's first bit as the block at the reported offset.
    if (list && resumes && receiver.bitmapLength > 0) {
        // The division turns the byte offset into the block number of the bitmap's first bit:
        // 124000 with blocks of 1000 gives block 124.
        BitmapListUpdateInfo(list, receiver.bitmap, receiver.bitmapLength, offset / blockSize);
    }
    return list;
}

int32_t AdoptReceivingList(ZeltSession* session, BitmapList* resumed) {
    BitmapList* list =
        resumed ? resumed : CreateBitmapList(session->fileSize, 0, session->blockSize, 0);
    if (!list) return ZELT_E_NO_MEMORY;
    session->bitmap.store(list);
    return VRIP_SUCCESS;
}
