// A handshake body with its items, as either end reads it: parsed fields stay inside
// their limits and the packet, encode back to a body that parses to the same fields, and
// the resume bitmap builds a sending list whose scheduler only names blocks of the file.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "blocks/bitmap.h"
#include "fuzz_support.h"
#include "v2_backend/v2_lists.h"
#include "v2_backend/v2_packet.h"
#include "zelt/zelt_error.h"

namespace {

struct ListDelete {
    void operator()(BitmapList* list) const { DestroyBitmapList(list); }
};

void CheckFields(const HandshakeBody& body, const uint8_t* data, size_t size) {
    FUZZ_CHECK(body.direction <= 1);
    FUZZ_CHECK(body.blockSize >= 1 && body.blockSize <= static_cast<uint32_t>(kMaxBlockSize));
    FUZZ_CHECK(body.direction == 0 || body.fileSize > 0);
    FUZZ_CHECK(body.nameLength >= 0 && body.nameLength <= kHandshakeNameMax);
    FUZZ_CHECK(body.name[body.nameLength] == 0);
    FUZZ_CHECK(std::strlen(body.name) == static_cast<size_t>(body.nameLength));
    FUZZ_CHECK(body.authLength >= 0 && body.authLength <= kAuthDataMax);
    if (body.hasBitmap) {
        FUZZ_CHECK(body.bitmapLength >= 0);
        FUZZ_CHECK(body.bitmap >= data && body.bitmap + body.bitmapLength <= data + size);
    } else {
        FUZZ_CHECK(body.bitmapLength == 0);
    }
}

// Encoding what was parsed and parsing it again gives the same fields; the encoder cuts
// the bitmap to 1024 bytes.
void CheckRoundTrip(const HandshakeBody& body) {
    std::vector<uint8_t> encoded(70000);
    const int length = EncodeHandshakeBody(body, encoded.data(), static_cast<int>(encoded.size()));
    FUZZ_CHECK(length > 0);
    HandshakeBody again;
    FUZZ_CHECK(ParseHandshake(encoded.data(), length, &again) == VRIP_SUCCESS);
    FUZZ_CHECK(again.direction == body.direction && again.fileSize == body.fileSize &&
               again.blockSize == body.blockSize);
    FUZZ_CHECK(again.nameLength == body.nameLength &&
               std::memcmp(again.name, body.name, body.nameLength) == 0);
    FUZZ_CHECK(again.authLength == body.authLength &&
               std::memcmp(again.auth, body.auth, body.authLength) == 0);
    FUZZ_CHECK(again.hasBitmap == body.hasBitmap);
    if (body.hasBitmap) {
        const int32_t kept = std::min(body.bitmapLength, kResumeBitmapMax);
        FUZZ_CHECK(again.bitmapOffset == body.bitmapOffset && again.bitmapLength == kept);
        FUZZ_CHECK(kept == 0 || std::memcmp(again.bitmap, body.bitmap, kept) == 0);
    }
}

// The sending end builds its list from its own file size and the receiver's resume data.
void CheckSendingList(const HandshakeBody& body) {
    int64_t fileSize = body.fileSize;
    if (fileSize <= 0 || fileSize > (int64_t{1} << 24)) fileSize = 1 << 20;
    std::unique_ptr<BitmapList, ListDelete> list(
        MakeSendingList(fileSize, static_cast<int32_t>(body.blockSize), body));
    FUZZ_CHECK(list != nullptr);
    FUZZ_CHECK(list->fileSize == fileSize);
    CheckListShape(list.get());
    uint32_t clock = 1;
    CheckScheduler(list.get(), 64, &clock, 1);
    CheckScheduler(list.get(), 16, &clock, 2500);  // past every retransmission time-out
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietProtocolLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kHandshakeRecvSize) return 0;  // no end receives a longer datagram
    HandshakeBody body;
    const int32_t rc = ParseHandshake(data, static_cast<int>(size), &body);
    if (rc != VRIP_SUCCESS) {
        FUZZ_CHECK(rc == ZELT_E_HANDSHAKE || (rc <= ZELT_E_PEER_AUTH && rc >= ZELT_E_PEER_REFUSED));
        return 0;
    }
    CheckFields(body, data, size);
    CheckRoundTrip(body);
    CheckSendingList(body);
    return 0;
}
