/*
 * Converts packet fields to wire bytes and back, working only on the caller's buffers and keeping
 * no state between calls. Encoders that build a header clear it first, so reserved bytes go out as
 * zero. Handshake bodies and acknowledgements continue after their fixed part with items: a type
 * byte, a second byte, a 16-bit value length and the value. The two parsers step through items by
 * that length and check it against the packet's end before reading the value. Decoded bitmaps are
 * not copied: they point into the packet, which must outlive the result.
 */
#include "v2_backend/v2_packet.h"

#include <cstring>

#include "zelt/zelt_error.h"
#include "zelt/zelt_peer.h"
#include "zsys/byteorder.h"

namespace {

constexpr uint8_t kVersionBits = 0x80;  // version 2 in bits 7-6 of flags A
constexpr uint8_t kHandshakeBits = 0x30;
constexpr uint8_t kEchoBit = 0x80;
// Encoders set this one bit, while ParseDataHeader takes any of bits 4 to 6 (mask 0x70) as
// encrypted.
constexpr uint8_t kEncryptedBits = 0x10;
constexpr uint8_t kDataMark = 30;  // header byte 2 of data and acknowledgements
constexpr int kItemHeaderSize = 4;
constexpr uint8_t kItemName = 1;
constexpr uint8_t kItemAuth = 2;
constexpr uint8_t kItemBitmap = 3;
// Shares the value 2 with kItemAuth without a clash, because handshakes and acknowledgements are
// walked by separate parsers.
constexpr uint8_t kItemReport = 2;
// Three 16-bit fields, two zero bytes and four 32-bit fields: 6 + 2 + 16 = 24, or 28 with the item
// header.
constexpr uint16_t kReportLength = 24;
constexpr uint8_t kAckMarkA = 10;
constexpr uint8_t kAckMarkB = 2;

// The length counts the value alone; the parsers add the four header bytes themselves when they
// step to the next item.
void PutItemHeader(uint8_t* p, uint8_t type, uint8_t second, uint16_t length) {
    p[0] = type;
    p[1] = second;
    put_be16(p + 2, length);
}

// Value length of a name item: the name rounded up to a multiple of 4, and 4 when empty.
int NameItemLength(int nameLength) {
    // Integer division truncates toward zero, so length 0 gives (0 + 1) * 4 = 4, while 4 stays 4
    // and 5 becomes 8.
    return ((nameLength - 1) / 4 + 1) * 4;
}

// Common part of EncodeAck and EncodeRstAck. It does not check the buffer, so both callers first
// make sure that kAckFixedSize bytes fit.
void EncodeAckFixed(uint8_t* out, const AckHeader& header, uint16_t reserved, uint8_t control) {
    std::memset(out, 0, kAckFixedSize);
    out[0] = kVersionBits;
    out[1] = static_cast<uint8_t>((header.encrypted ? kEncryptedBits : 0) | ZELT_PKT_ACK);
    out[2] = kDataMark;
    put_be32(out + 12, header.sendTime);
    put_be32(out + 16, header.sessionId);
    out[32] = kAckMarkA;
    out[33] = kAckMarkB;
    put_be16(out + 34, header.ackNumber);
    put_be16(out + 36, reserved);
    out[38] = control;
}

// A name item's bytes after the first zero must be padding; a zero inside the name
// would make two ends read two different names.
bool NameHasInnerZero(const uint8_t* value, int length, int nameLength) {
    for (int i = nameLength; i < length; ++i) {
        if (value[i] != 0) return true;
    }
    return false;
}

}  // namespace

uint32_t PacketSessionId(const uint8_t* p) {
    return get_be32(p + 16);
}

bool PacketIsVersion2(const uint8_t* p, size_t length) {
    // The length is tested first, so the version bits are not read from a datagram shorter than a
    // header.
    return length >= static_cast<size_t>(kVripHeaderSize) && PacketVersion(p) == 2;
}

void initVripHeader(ZeltBlock* block) {
    uint8_t* h = block->packet;
    std::memset(h, 0, kVripHeaderSize);
    h[0] = kVersionBits;
    h[1] = static_cast<uint8_t>((block->echo ? kEchoBit : 0) |
                                (block->encrypted ? kEncryptedBits : 0) | ZELT_PKT_DATA);
    h[2] = kDataMark;
    // DataBlockFits drops a block whose two nibbles differ, so both must hold the same index:
    // channel 5 becomes 0x55.
    h[3] = static_cast<uint8_t>((block->channelHigh << 4) | (block->channelLow & 0x0F));
    put_be16(h + 4, block->sessionSeq);
    put_be16(h + 6, block->channelSeq);
    put_be16(h + 8, block->ackNumber);
    put_be32(h + 12, block->sendTime);
    put_be32(h + 16, block->sessionId);
    put_be32(h + 20, block->blockId);
    // ParseDataHeader does not read this field back; it derives the payload length from the size
    // of the datagram.
    put_be16(h + 24, static_cast<uint16_t>(block->payloadLength));
    put_be32(h + 28, block->sendRate);
}

int32_t ParseDataHeader(const uint8_t* h, size_t length, DataHeader* header) {
    // The upper bound limits the payload to 1356 - 32 = 1324 bytes, what a receive buffer holds. A
    // refused datagram leaves *header untouched. On success arrivalTime is still unset, as it is
    // not on the wire; the receiver fills it in.
    if (!PacketIsVersion2(h, length) || PacketType(h) != ZELT_PKT_DATA ||
        length > static_cast<size_t>(kMaxDatagram)) {
        return ZELT_E_BAD_ARG;
    }
    header->echo = (h[1] & kEchoBit) ? 1 : 0;
    header->encrypted = (h[1] & 0x70) ? 1 : 0;
    header->channelHigh = h[3] >> 4;
    header->channelLow = h[3] & 0x0F;
    header->sessionSeq = get_be16(h + 4);
    header->channelSeq = get_be16(h + 6);
    header->ackNumber = get_be16(h + 8);
    header->sendTime = get_be32(h + 12);
    header->sessionId = get_be32(h + 16);
    header->blockId = get_be32(h + 20);
    header->sendRate = get_be32(h + 28);
    header->payloadLength = static_cast<int32_t>(length) - kVripHeaderSize;
    return VRIP_SUCCESS;
}

void EncodeHandshakeHeader(uint8_t* out, uint32_t sessionId, int channel, uint16_t round) {
    std::memset(out, 0, kVripHeaderSize);
    // Version, handshake bits and channel share this byte: channel 3 gives 0x80 | 0x30 | 3 = 0xB3,
    // and shifting that right by 6 still yields version 2.
    out[0] = static_cast<uint8_t>(kVersionBits | kHandshakeBits | (channel & 0x0F));
    out[1] = ZELT_PKT_HANDSHAKE;
    // HandshakeChannel reads the index from this nibble, not from byte 0, so the two have to
    // agree.
    out[3] = static_cast<uint8_t>((channel & 0x0F) << 4);
    put_be16(out + 6, round);
    put_be32(out + 16, sessionId);
}

uint16_t HandshakeRound(const uint8_t* header) {
    return get_be16(header + 6);
}

void MarkHandshakeConfirmation(uint8_t* header) {
    // HandshakeRound reads this mark as 256, so a round with that number would look the same in
    // these bytes.
    header[6] = 0x01;
    header[7] = 0x00;
    header[8] = 0;
    header[9] = 0;
}

int EncodeHandshakeBody(const HandshakeBody& body, uint8_t* out, int limit) {
    const int nameItem = NameItemLength(body.nameLength);
    int length = 16 + kItemHeaderSize + nameItem;
    if (body.authLength > 0) length += kItemHeaderSize + body.authLength;
    // Name and authentication must fit whole: otherwise the answer is 0 and nothing has been
    // written. Only the bitmap may shrink or be dropped.
    if (length > limit) return 0;

    std::memset(out, 0, length);
    out[0] = kHandshakeMagic;
    out[1] = body.direction;
    out[2] = body.status;
    put_be64(out + 4, static_cast<uint64_t>(body.fileSize));
    put_be32(out + 12, body.blockSize);

    uint8_t* p = out + 16;
    PutItemHeader(p, kItemName, 0, static_cast<uint16_t>(nameItem));
    std::memcpy(p + kItemHeaderSize, body.name, body.nameLength);
    p += kItemHeaderSize + nameItem;

    if (body.authLength > 0) {
        PutItemHeader(p, kItemAuth, 0, static_cast<uint16_t>(body.authLength));
        std::memcpy(p + kItemHeaderSize, body.auth, body.authLength);
        p += kItemHeaderSize + body.authLength;
    }

    if (body.hasBitmap) {
        // Bytes left for the bitmap after its item header and 8-byte offset. With a 10-byte name
        // and no authentication, length is 16 + 4 + 12 = 32: a limit of 1192 leaves 1148, so the
        // 1024 cap decides, while a limit of 992 leaves 948. The memset above stops before this
        // item, so all its bytes have to be written here.
        const int room = limit - length - kItemHeaderSize - 8;
        if (room >= 0) {
            int n = body.bitmapLength;
            if (n > kResumeBitmapMax) n = kResumeBitmapMax;
            if (n > room) n = room;
            if (n < 0) n = 0;
            PutItemHeader(p, kItemBitmap, 0, static_cast<uint16_t>(n + 8));
            put_be64(p + kItemHeaderSize, static_cast<uint64_t>(body.bitmapOffset));
            if (n > 0) std::memcpy(p + kItemHeaderSize + 8, body.bitmap, n);
            length += kItemHeaderSize + 8 + n;
        }
    }
    return length;
}

int32_t ParseHandshake(const uint8_t* body, int length, HandshakeBody* out) {
    // Clearing first makes an absent item read as empty: no name, no authentication, no bitmap.
    std::memset(out, 0, sizeof *out);
    if (length < 16 || body[0] != kHandshakeMagic || body[1] > 1) return ZELT_E_HANDSHAKE;
    out->direction = body[1];
    out->status = body[2];
    // A refusal ends the parse here with only direction and status filled in; the sizes and items
    // behind it are not examined.
    if (out->status != 0) return RemoteErrToLocal(out->status);
    out->fileSize = static_cast<int64_t>(get_be64(body + 4));
    out->blockSize = get_be32(body + 12);
    // Blocks travel in receive buffers of kMaxBlockSize bytes; size 0 would divide by zero.
    if (out->blockSize == 0 || out->blockSize > static_cast<uint32_t>(kMaxBlockSize)) {
        return ZELT_E_HANDSHAKE;
    }
    // Only a sending client has to state a size; a request to receive may carry 0.
    if (out->direction == 1 && out->fileSize <= 0) return ZELT_E_HANDSHAKE;

    int pos = 16;
    while (pos < length) {
        if (length - pos < kItemHeaderSize) break;
        const uint8_t type = body[pos];
        const int valueLength = get_be16(body + pos + 2);
        // The length comes from the peer and may be as large as 65535, so it is compared with the
        // body before the value is touched. Items already read stay valid when the walk stops
        // here.
        if (pos + kItemHeaderSize + valueLength > length) break;
        const uint8_t* value = body + pos + kItemHeaderSize;
        if (type == kItemName) {
            const void* zero = std::memchr(value, 0, valueLength);
            const int nameLength =
                zero ? static_cast<int>(static_cast<const uint8_t*>(zero) - value) : valueLength;
            // The limit of 1024 leaves the last byte of the name array for the terminator written
            // below.
            if (nameLength > kHandshakeNameMax ||
                NameHasInnerZero(value, valueLength, nameLength)) {
                return ZELT_E_HANDSHAKE;
            }
            std::memcpy(out->name, value, nameLength);
            out->name[nameLength] = 0;
            out->nameLength = nameLength;
        } else if (type == kItemAuth) {
            if (valueLength > kAuthDataMax) return ZELT_E_HANDSHAKE;
            std::memcpy(out->auth, value, valueLength);
            out->authLength = valueLength;
        } else if (type == kItemBitmap && valueLength >= 8) {
            out->hasBitmap = true;
            out->bitmapOffset = static_cast<int64_t>(get_be64(value));
            out->bitmap = value + 8;
            out->bitmapLength = valueLength - 8;
        }
        pos += kItemHeaderSize + valueLength;
    }
    return VRIP_SUCCESS;
}

// Not the inverse of LocalErrToRemote: ZELT_E_NOT_FOUND leaves as ZELT_STATUS_NOT_FOUND and
// arrives as ZELT_E_PEER_NOT_FOUND, which lets a caller tell the peer's failure from its own.
int32_t RemoteErrToLocal(uint8_t status) {
    switch (status) {
        case ZELT_STATUS_ACCEPTED:
            return VRIP_SUCCESS;
        case ZELT_STATUS_NOT_FOUND:
            return ZELT_E_PEER_NOT_FOUND;
        case ZELT_STATUS_FILE_ACCESS:
            return ZELT_E_PEER_ACCESS;
        case ZELT_STATUS_BUSY:
            return ZELT_E_PEER_BUSY;
        case ZELT_STATUS_AUTH:
            return ZELT_E_PEER_AUTH;
        default:
            return ZELT_E_PEER_REFUSED;
    }
}

uint8_t LocalErrToRemote(int32_t error) {
    switch (error) {
        case VRIP_SUCCESS:
            return ZELT_STATUS_ACCEPTED;
        case ZELT_E_NOT_FOUND:
            return ZELT_STATUS_NOT_FOUND;
        case ZELT_E_FILE_ACCESS:
            return ZELT_STATUS_FILE_ACCESS;
        case ZELT_E_BUSY:
            return ZELT_STATUS_BUSY;
        case ZELT_E_AUTH_DENIED:
            return ZELT_STATUS_AUTH;
        // Local errors without a status of their own reach the peer as a plain refusal.
        default:
            return ZELT_STATUS_REFUSED;
    }
}

int EncodeAck(uint8_t* out, int capacity, const AckHeader& header, const ChannelReport* reports,
              int count, const AckBitmap& bitmap) {
    // Sixteen reports and a full bitmap chunk need 40 + 16 * 28 + 12 + 800 = 1300 bytes, which
    // fits kAckPacketSize (1324). Redo this sum before raising kMaxChannels or kAckChunkBytes,
    // because a packet that does not fit is answered with 0.
    const int length = kAckFixedSize + count * (kItemHeaderSize + kReportLength) + kItemHeaderSize +
                       8 + bitmap.length;
    if (length > capacity || bitmap.length < 0) return 0;
    EncodeAckFixed(out, header, 0, 0);
    uint8_t* p = out + kAckFixedSize;
    for (int i = 0; i < count; ++i) {
        const ChannelReport& r = reports[i];
        PutItemHeader(p, kItemReport, static_cast<uint8_t>(r.channel), kReportLength);
        uint8_t* v = p + kItemHeaderSize;
        put_be16(v, r.rtt);
        put_be16(v + 2, r.jitter);
        put_be16(v + 4, r.maxSeq);
        put_be16(v + 6, 0);
        put_be32(v + 8, r.packets);
        put_be32(v + 12, r.lost);
        put_be32(v + 16, r.bitRate);
        put_be32(v + 20, r.askedRate);
        p += kItemHeaderSize + kReportLength;
    }
    PutItemHeader(p, kItemBitmap, bitmap.finished ? 1 : 0,
                  static_cast<uint16_t>(bitmap.length + 8));
    put_be32(p + kItemHeaderSize, bitmap.firstBitIndex);
    put_be32(p + kItemHeaderSize + 4, bitmap.chunkFirstBlock);
    if (bitmap.length > 0) std::memcpy(p + kItemHeaderSize + 8, bitmap.bytes, bitmap.length);
    return length;
}

int BuildAckRound(const AckHeader& header, const ChannelReport* reports, int count, bool finished,
                  uint32_t firstBitIndex, const uint8_t* valid, int validLength,
                  uint32_t validFirstBlock, uint8_t (*packets)[kAckPacketSize], int* lengths,
                  int maxPackets) {
    if (maxPackets < 1) return 0;
    AckBitmap bitmap{finished, firstBitIndex, validFirstBlock, nullptr, 0};
    // The bitmap still has its null pointer and zero length here, so the packet carries the
    // reports and the finished flag but no bitmap bytes.
    if (finished || validLength <= 0) {
        lengths[0] = EncodeAck(packets[0], kAckPacketSize, header, reports, count, bitmap);
        return 1;
    }
    int built = 0;
    // A bitmap of 2000 bytes becomes packets of 800, 800 and 400 bytes. Each byte stands for 8
    // blocks, so the second starts 6400 blocks after the first. Chunks beyond maxPackets are left
    // out of the round.
    for (int done = 0; done < validLength && built < maxPackets; done += kAckChunkBytes) {
        bitmap.bytes = valid + done;
        bitmap.length = validLength - done < kAckChunkBytes ? validLength - done : kAckChunkBytes;
        bitmap.chunkFirstBlock = validFirstBlock + static_cast<uint32_t>(done) * 8;
        lengths[built] = EncodeAck(packets[built], kAckPacketSize, header, reports, count, bitmap);
        ++built;
    }
    return built;
}

int EncodeRstAck(uint8_t* out, int capacity, const AckHeader& header) {
    if (capacity < kRstAckSize) return 0;
    EncodeAckFixed(out, header, 0xFFFF, ZELT_ACK_RESET);
    return kRstAckSize;
}

int EncodeFin(uint8_t* out, int capacity, uint32_t sessionId) {
    if (capacity < kFinSize) return 0;
    std::memset(out, 0, kFinSize);
    out[0] = kVersionBits;
    out[1] = ZELT_PKT_FIN;
    put_be32(out + 16, sessionId);
    return kFinSize;
}

// Checks neither version nor packet type, so the caller has to sort packets with PacketIsVersion2
// and PacketType first.
int32_t DecodeAck(const uint8_t* packet, int length, AckView* out) {
    // Set before the checks, so even a refused packet leaves a view without stale reports or
    // bitmap.
    out->reportCount = 0;
    out->hasBitmap = false;
    if (length < kAckFixedSize || packet[32] != kAckMarkA || packet[33] != kAckMarkB) {
        return ZELT_E_BAD_ARG;
    }
    out->ackNumber = get_be16(packet + 34);
    out->control = packet[38];

    int pos = kAckFixedSize;
    while (length - pos > kItemHeaderSize) {
        const uint8_t type = packet[pos];
        const uint8_t second = packet[pos + 1];
        const int valueLength = get_be16(packet + pos + 2);
        if (pos + kItemHeaderSize + valueLength > length) break;
        const uint8_t* v = packet + pos + kItemHeaderSize;
        // A value longer than 24 bytes is accepted and its tail ignored. The count check keeps
        // repeated items from running past the reports array.
        if (type == kItemReport && valueLength >= kReportLength && second < kMaxChannels &&
            out->reportCount < kMaxChannels) {
            ChannelReport& r = out->reports[out->reportCount++];
            r.channel = second;
            r.rtt = get_be16(v);
            r.jitter = get_be16(v + 2);
            r.maxSeq = get_be16(v + 4);
            r.packets = get_be32(v + 8);
            r.lost = get_be32(v + 12);
            r.bitRate = get_be32(v + 16);
            r.askedRate = get_be32(v + 20);
        } else if (type == kItemBitmap && valueLength >= 8 && !out->hasBitmap) {
            out->hasBitmap = true;
            out->bitmap.finished = second == 1;
            out->bitmap.firstBitIndex = get_be32(v);
            out->bitmap.chunkFirstBlock = get_be32(v + 4);
            out->bitmap.bytes = v + 8;
            out->bitmap.length = valueLength - 8;
        }
        pos += kItemHeaderSize + valueLength;
    }
    return VRIP_SUCCESS;
}
