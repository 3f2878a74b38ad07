// The UDP packets, byte for byte, as pure encode/decode functions over buffers.
// Four types share one 32-byte header: data, handshake, acknowledgement (with its
// RST-ACK form) and FIN. A datagram carries exactly one packet; every multi-byte field
// is big-endian. Nothing here touches a session, a socket or a clock, so every function
// can be tested with golden bytes and fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kVripHeaderSize = 32;
constexpr int kMaxBlockSize = 1324;  // payload bytes a receive buffer holds
constexpr int kMaxDatagram = kVripHeaderSize + kMaxBlockSize;
constexpr int kAckPacketSize = 1324;  // buffer of one built acknowledgement
constexpr int kAckFixedSize = 40;     // header and the eight fixed acknowledgement bytes
constexpr int kRstAckSize = 40;
constexpr int kFinSize = 32;
constexpr int kAckChunkBytes = 800;  // bitmap bytes per acknowledgement packet
constexpr int kAckMaxPackets = 128;  // acknowledgement packets per round
constexpr size_t kAckRoundBytes = size_t{kAckMaxPackets} * kAckPacketSize;  // one round's buffers
constexpr int kHandshakeRequestLimit = 1192;
constexpr int kHandshakeAnswerLimit = 992;
constexpr int kHandshakeNameMax = 1024;
constexpr int kAuthDataMax = 128;
constexpr int kResumeBitmapMax = 1024;
constexpr int kMaxChannels = 16;
constexpr int kMaxNameLength = 255;
constexpr int kHandshakeRecvSize = 1500;
constexpr uint8_t kHandshakeMagic = 0x5A;

enum ZeltPacketType : int {
    ZELT_PKT_DATA = 0,
    ZELT_PKT_HANDSHAKE = 1,
    ZELT_PKT_ACK = 2,
    ZELT_PKT_FIN = 3,
};

enum ZeltAckControl : uint8_t {
    ZELT_ACK_RESET = 0x40,
    ZELT_ACK_RESET_ALT = 0x20,  // older peers reset with this bit
};

// Header fields common to every packet type.
inline int PacketVersion(const uint8_t* p) {
    return p[0] >> 6;
}
inline int PacketType(const uint8_t* p) {
    return p[1] & 0x0F;
}
uint32_t PacketSessionId(const uint8_t* p);
// True for a datagram of at least a header whose version bits are 2.
bool PacketIsVersion2(const uint8_t* p, size_t length);

// The numbers of one data packet's header.
struct DataHeader {
    uint32_t sessionId;
    uint16_t channelSeq;
    uint16_t sessionSeq;
    uint8_t channelHigh;  // channel index from the high nibble of header byte 3
    uint8_t channelLow;   // and from the low nibble
    uint8_t encrypted;
    uint8_t echo;
    uint32_t sendTime;
    uint32_t arrivalTime;
    uint16_t ackNumber;
    uint32_t blockId;
    uint32_t sendRate;
    int32_t payloadLength;
};

// One data packet: its header's numbers and the packet itself (header followed by the
// payload) in one buffer. The sender fills the fields and calls initVripHeader.
struct ZeltBlock : DataHeader {
    uint8_t packet[kMaxDatagram];

    uint8_t* payload() { return packet + kVripHeaderSize; }
};

// Writes the 32-byte data header of `block` into block->packet.
void initVripHeader(ZeltBlock* block);
// Reads the header of the data datagram of `length` bytes at `datagram` (its payload
// follows the header in place). The payload length is the datagram's size less the header.
// ZELT_E_BAD_ARG when it is no data packet of version 2, shorter than a header or longer
// than kMaxDatagram.
int32_t ParseDataHeader(const uint8_t* datagram, size_t length, DataHeader* header);
// The same for a datagram held in block->packet.
inline int32_t ParseDataPacket(ZeltBlock* block, size_t length) {
    return ParseDataHeader(block->packet, length, block);
}

// Handshake header: type 1, the channel index in flags A and byte 3, the round number
// (or the confirmation mark) in bytes 6-7 and the session id.
void EncodeHandshakeHeader(uint8_t* out, uint32_t sessionId, int channel, uint16_t round);
inline int HandshakeChannel(const uint8_t* header) {
    return header[3] >> 4;
}
uint16_t HandshakeRound(const uint8_t* header);
// Marks a request as the confirmation of a ready channel: bytes 6-7 = 01 00, 8-9 = 0.
void MarkHandshakeConfirmation(uint8_t* header);
constexpr int kHandshakeStatusOffset = kVripHeaderSize + 2;

// The body of a handshake request or answer.
struct HandshakeBody {
    uint8_t direction;  // 1 the client sends, 0 the client receives
    uint8_t status;
    int64_t fileSize;
    uint32_t blockSize;
    char name[kHandshakeNameMax + 1];
    int32_t nameLength;
    uint8_t auth[kAuthDataMax];
    int32_t authLength;  // 0: no authentication item
    bool hasBitmap;      // a resume-bitmap item is present (encode: to be written)
    int64_t bitmapOffset;
    const uint8_t* bitmap;  // decode: points into the parsed body
    int32_t bitmapLength;
};

// Writes the body into `out` (at most `limit` bytes) and answers its length. The resume
// bitmap is cut to 1024 bytes and to what still fits within the limit.
int EncodeHandshakeBody(const HandshakeBody& body, uint8_t* out, int limit);
// Parses a handshake body; 0, the local code of a refusal status, or ZELT_E_HANDSHAKE for a
// malformed body (bad magic or direction, a block size outside 1..1324, a sending request without a
// size, a name over 1024 bytes or holding a zero byte inside it, authentication over 128 bytes).
// Items that run past the body end the walk; unknown items are skipped.
int32_t ParseHandshake(const uint8_t* body, int length, HandshakeBody* out);

// Handshake statuses and the local codes they stand for.
int32_t RemoteErrToLocal(uint8_t status);
uint8_t LocalErrToRemote(int32_t error);

// One channel report of an acknowledgement.
struct ChannelReport {
    int channel;
    uint16_t rtt;
    uint16_t jitter;
    uint16_t maxSeq;
    uint32_t packets;
    uint32_t lost;
    uint32_t bitRate;
    uint32_t askedRate;
};

// The bitmap item of an acknowledgement.
struct AckBitmap {
    bool finished;
    uint32_t firstBitIndex;
    uint32_t chunkFirstBlock;
    const uint8_t* bytes;
    int32_t length;
};

struct AckHeader {
    uint32_t sessionId;
    uint32_t sendTime;
    bool encrypted;
    uint16_t ackNumber;
};

// Writes an acknowledgement with `count` channel reports and the bitmap item; answers
// its length, or 0 when it does not fit in `capacity`.
int EncodeAck(uint8_t* out, int capacity, const AckHeader& header, const ChannelReport* reports,
              int count, const AckBitmap& bitmap);
// One acknowledgement round: the valid bitmap (`validLength` bytes whose first bit is
// block `validFirstBlock`) cut into 800-byte chunks, one packet per chunk and at most
// `maxPackets`, chunk i starting at validFirstBlock + i * 6400; one packet without
// bitmap bytes when finished or when nothing is valid. Every packet carries all the
// reports and the header's acknowledgement number. Answers the packet count and fills
// lengths[i].
int BuildAckRound(const AckHeader& header, const ChannelReport* reports, int count, bool finished,
                  uint32_t firstBitIndex, const uint8_t* valid, int validLength,
                  uint32_t validFirstBlock, uint8_t (*packets)[kAckPacketSize], int* lengths,
                  int maxPackets);

// Writes the 40-byte RST-ACK; answers 40, or 0 when it does not fit.
int EncodeRstAck(uint8_t* out, int capacity, const AckHeader& header);
// Writes the 32-byte FIN; answers 32, or 0 when it does not fit.
int EncodeFin(uint8_t* out, int capacity, uint32_t sessionId);

// A decoded acknowledgement. Reports of channel indexes of 16 or more are left out.
struct AckView {
    uint16_t ackNumber;
    uint8_t control;
    int reportCount;
    ChannelReport reports[kMaxChannels];
    bool hasBitmap;
    AckBitmap bitmap;  // bytes point into the packet

    bool reset() const { return (control & (ZELT_ACK_RESET | ZELT_ACK_RESET_ALT)) != 0; }
};

// Decodes an acknowledgement packet; ZELT_E_BAD_ARG when it is shorter than 40 bytes or bytes 32
// and 33 are not 10 and 2. Items are walked while more than 4 bytes remain; one whose value would
// run past the packet stops the walk.
int32_t DecodeAck(const uint8_t* packet, int length, AckView* out);
