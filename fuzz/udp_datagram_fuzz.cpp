// One UDP datagram as a receiving end sorts it: the common header, then the decoder of
// its type (data, handshake, acknowledgement, FIN). Decoded data headers must encode back
// to the same fields, and a block that fits the transfer must lie inside its file.
#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "v2_backend/v2_packet.h"
#include "v2_backend/v2_receiver.h"
#include "v2_backend/v2_session.h"
#include "zelt/zelt_error.h"

namespace {

constexpr int64_t kFileSize = 1000000;  // a 1009-block transfer, the last block short

ZeltSession* Transfer() {
    static ZeltSession* session = [] {
        ZeltSession* s = CreateSession(ZELT_ROLE_CLIENT);
        s->fileSize = kFileSize;
        s->blockSize = kDefaultBlockSize;
        return s;
    }();
    return session;
}

void CheckDataPacket(const uint8_t* data, size_t size) {
    // The receiver reads into a buffer of kMaxDatagram bytes and learns a longer
    // datagram's real size from MSG_TRUNC.
    static ZeltBlock block;
    std::memcpy(block.packet, data, std::min(size, sizeof block.packet));
    if (ParseDataPacket(&block, size) != VRIP_SUCCESS) {
        FUZZ_CHECK(size < kVripHeaderSize || size > kMaxDatagram || PacketVersion(data) != 2);
        return;
    }
    FUZZ_CHECK(block.payloadLength == static_cast<int32_t>(size) - kVripHeaderSize);
    FUZZ_CHECK(block.payloadLength >= 0 && block.payloadLength <= kMaxBlockSize);
    FUZZ_CHECK(block.channelHigh < kMaxChannels && block.channelLow < kMaxChannels);

    static ZeltBlock again;
    again = block;
    initVripHeader(&again);
    FUZZ_CHECK(ParseDataPacket(&again, size) == VRIP_SUCCESS);
    FUZZ_CHECK(again.sessionId == block.sessionId && again.blockId == block.blockId &&
               again.sessionSeq == block.sessionSeq && again.channelSeq == block.channelSeq &&
               again.ackNumber == block.ackNumber && again.sendTime == block.sendTime &&
               again.sendRate == block.sendRate && again.echo == block.echo &&
               again.encrypted == block.encrypted && again.channelHigh == block.channelHigh &&
               again.channelLow == block.channelLow);

    ZeltSession* session = Transfer();
    if (DataBlockFits(session, &block)) {
        const int64_t offset = static_cast<int64_t>(block.blockId) * session->blockSize;
        FUZZ_CHECK(offset + block.payloadLength <= session->fileSize);
        FUZZ_CHECK(block.payloadLength > 0);
    }
}

void CheckHandshake(const uint8_t* data, size_t size) {
    FUZZ_CHECK(HandshakeChannel(data) < kMaxChannels);
    (void)HandshakeRound(data);
    if (size > kHandshakeRecvSize) return;  // the receive buffers hold 1500 bytes
    HandshakeBody body;
    const int32_t rc =
        ParseHandshake(data + kVripHeaderSize, static_cast<int>(size) - kVripHeaderSize, &body);
    FUZZ_CHECK(rc == VRIP_SUCCESS || rc == ZELT_E_HANDSHAKE ||
               (rc <= ZELT_E_PEER_AUTH && rc >= ZELT_E_PEER_REFUSED));
}

void CheckAck(const uint8_t* data, size_t size) {
    if (size > kHandshakeRecvSize) return;
    AckView view;
    if (DecodeAck(data, static_cast<int>(size), &view) != VRIP_SUCCESS) return;
    FUZZ_CHECK(view.reportCount >= 0 && view.reportCount <= kMaxChannels);
    for (int i = 0; i < view.reportCount; ++i) FUZZ_CHECK(view.reports[i].channel < kMaxChannels);
    if (view.hasBitmap) {
        FUZZ_CHECK(view.bitmap.length >= 0);
        FUZZ_CHECK(view.bitmap.bytes >= data &&
                   view.bitmap.bytes + view.bitmap.length <= data + size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietProtocolLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!PacketIsVersion2(data, size)) return 0;
    (void)PacketSessionId(data);
    switch (PacketType(data)) {
        case ZELT_PKT_DATA:
            CheckDataPacket(data, size);
            break;
        case ZELT_PKT_HANDSHAKE:
            CheckHandshake(data, size);
            break;
        case ZELT_PKT_ACK:
            CheckAck(data, size);
            break;
        default:
            break;
    }
    return 0;
}
