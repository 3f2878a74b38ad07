// Acknowledgements as a sending end applies them. The first frame of the input sets up
// the transfer (ack_setup.h); every further frame is one acknowledgement packet for it. Whatever
// the packets say, the sender's list keeps its shape and its scheduler names only blocks of the
// file.
#include <memory>

#include "ack_setup.h"
#include "blocks/bitmap.h"
#include "fuzz_support.h"
#include "v2_backend/v2_packet.h"
#include "v2_backend/v2_sender.h"
#include "v2_backend/v2_session.h"
#include "zelt/zelt_error.h"

namespace {

struct ReleaseSession {
    void operator()(ZeltSession* session) const { ::SessionRelease(session); }
};

// The sending session with its list, or null for a set-up frame it cannot use.
ZeltSession* MakeSender(const uint8_t* frame, size_t length) {
    SenderSetup setup;
    if (!DecodeSenderSetup(frame, length, &setup)) return nullptr;
    BitmapList* list = CreateBitmapList(setup.fileSize, setup.offset, setup.blockSize, 0);
    FUZZ_CHECK(list != nullptr);
    ZeltSession* session = CreateSession(ZELT_ROLE_CLIENT);
    FUZZ_CHECK(session != nullptr);
    session->direction = 1;
    session->fileSize = setup.fileSize;
    session->blockSize = setup.blockSize;
    session->bitmap.store(list);
    return session;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietProtocolLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FrameReader frames(data, size);
    const uint8_t* frame = nullptr;
    size_t length = 0;
    if (!frames.Next(&frame, &length)) return 0;
    std::unique_ptr<ZeltSession, ReleaseSession> session(MakeSender(frame, length));
    if (!session) return 0;
    BitmapList* list = session->bitmap.load();
    uint32_t clock = 1;
    for (int packets = 0; packets < 64 && frames.Next(&frame, &length); ++packets) {
        if (length > kHandshakeRecvSize) continue;  // the receive buffer holds 1500 bytes
        const int32_t rc = processZeltAck(session.get(), frame, static_cast<int>(length));
        FUZZ_CHECK(rc == VRIP_SUCCESS || rc == ZELT_E_BAD_ARG || rc == ZELT_E_STALE_ACK ||
                   rc == ZELT_E_SEND);
        CheckListShape(list);
        for (const ChannelStat& stat : session->stats) FUZZ_CHECK(stat.rtt.load() >= 0);
        FUZZ_CHECK(list->rtmo >= 500);
        CheckScheduler(list, 8, &clock, 300);
    }
    return 0;
}
