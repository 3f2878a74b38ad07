/*
 * Gathers what a receiving session reports back into local copies and has BuildAckRound cut them
 * into packets. The channel figures are taken under statsLock, the bitmap once that lock is
 * released. The caller must not hold statsLock, which is a plain mutex, and gets back the number
 * of packets built.
 */
#include "v2_backend/v2_ack_round.h"

#include <mutex>

#include "blocks/bitmap.h"
#include "front/zelt_log.h"
#include "zsys/saturate.h"

namespace {

// Figures out of range stick at the ends: 70000 becomes 65535, where a bare cast would give 4464.
uint16_t Clamp16(int64_t v) {
    return static_cast<uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : v);
}

}  // namespace

int generateZeltAck(ZeltSession* session, bool finished, uint8_t (*packets)[kAckPacketSize],
                    int* lengths, int max) {
    ChannelReport reports[kMaxChannels];
    int count = 0;
    AckHeader header{session->id, SessionClock(session), session->encryptionType != 0, 0};
    {
        std::lock_guard<std::mutex> guard(session->statsLock);
        header.ackNumber = session->ackNumber;
        for (int c = 0; c < kMaxChannels; ++c) {
            const ChannelStat& stat = session->stats[c];
            // Inactive channels leave no gap in reports, so each entry has to carry its real
            // channel index.
            if (stat.active.load() != ZELT_STAT_ACTIVE) continue;
            ChannelReport& r = reports[count++];
            r.channel = c;
            r.rtt = Clamp16(stat.rtt.load());
            r.jitter = Clamp16(stat.jitter.load());
            r.maxSeq = stat.maxSeq;
            r.packets = saturate_u32(stat.reportPackets.load());
            r.lost = saturate_u32(stat.reportLost.load());
            r.bitRate = stat.bitRate.load();
            r.askedRate = SendingRate(session, stat.sendRate.load());
            ZLOG_DEBUG("[%d , %d]SBR %u\n", c, stat.rtt.load(), r.askedRate);
        }
    }
    BitmapList* list = session->bitmap.load();
    const uint32_t firstBit = static_cast<uint32_t>(BitmapListGetFirstBitIndex(list));
    uint8_t* valid = nullptr;
    int64_t validFirst = 0;
    // A finished round skips the bitmap: valid stays null with length 0, and the delete[] below
    // then does nothing.
    const int32_t validLength = finished ? 0 : BitmapListGetValidBitmap(list, &valid, &validFirst);
    ZLOG_DEBUG("Generate ACK : valid bitmap data length %d, offset: %u\n", validLength,
               static_cast<uint32_t>(validFirst));
    const int built = BuildAckRound(header, reports, count, finished, firstBit, valid, validLength,
                                    static_cast<uint32_t>(validFirst), packets, lengths, max);
    delete[] valid;
    return built;
}
