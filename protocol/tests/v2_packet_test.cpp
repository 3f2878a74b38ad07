// Golden bytes of every UDP packet and the decoders' answers to malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "v2_backend/v2_ack_ring.h"
#include "v2_backend/v2_packet.h"
#include "v2_backend/v2_seqno.h"
#include "zelt/zelt_error.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies raw bytes into a vector, so a failed EXPECT_EQ prints both byte strings and a wrong
// length fails as well as a wrong byte. Nothing checks n against the buffer behind p.
Bytes Prefix(const uint8_t* p, size_t n) {
    return Bytes(p, p + n);
}

// Builds a sending request (direction 1), which the parser accepts only with a file size. The
// memcpy has no bounds check, so name must fit body.name. The braces zero the remaining fields, so
// there is no auth and no bitmap unless a test adds them.
HandshakeBody NamedBody(const std::string& name) {
    HandshakeBody body{};
    body.direction = 1;
    body.fileSize = 2500;
    body.blockSize = 992;
    std::memcpy(body.name, name.data(), name.size());
    body.nameLength = static_cast<int32_t>(name.size());
    return body;
}

}  // namespace

TEST(V2Packet, DataHeaderGoldenBytesAndParseBack) {
    ZeltBlock block{};
    block.sessionId = 0x11223344;
    block.channelHigh = block.channelLow = 3;
    block.sessionSeq = 0x0102;
    block.channelSeq = 0x0304;
    block.ackNumber = 0x0506;
    block.echo = 1;
    block.encrypted = 1;
    block.sendTime = 0x0A0B0C0D;
    block.blockId = 0x00010203;
    block.payloadLength = 992;
    block.sendRate = 5242880;
    initVripHeader(&block);
    // Multi-byte fields are big-endian: sessionSeq at byte 4, channelSeq at 6, ackNumber at 8,
    // sendTime at 12, sessionId at 16, blockId at 20, payloadLength at 24 and sendRate at 28. For
    // example 992 is 03 E0 and 5242880 is 00 50 00 00. Both channel numbers share byte 3, hence
    // 0x33.
    const Bytes golden = {0x80, 0x90, 0x1E, 0x33, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00,
                          0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x11, 0x22, 0x33, 0x44, 0x00, 0x01,
                          0x02, 0x03, 0x03, 0xE0, 0x00, 0x00, 0x00, 0x50, 0x00, 0x00};
    EXPECT_EQ(Prefix(block.packet, 32), golden);

    ZeltBlock parsed{};
    // Only the 32 header bytes are copied. The datagram's length reaches ParseDataPacket as an
    // argument, so the payload itself can stay zero here.
    std::memcpy(parsed.packet, block.packet, 32);
    ASSERT_EQ(ParseDataPacket(&parsed, 32 + 992), 0);
    EXPECT_EQ(parsed.sessionId, block.sessionId);
    EXPECT_EQ(parsed.channelHigh, 3);
    EXPECT_EQ(parsed.channelLow, 3);
    EXPECT_EQ(parsed.sessionSeq, block.sessionSeq);
    EXPECT_EQ(parsed.channelSeq, block.channelSeq);
    EXPECT_EQ(parsed.ackNumber, block.ackNumber);
    EXPECT_EQ(parsed.echo, 1);
    EXPECT_EQ(parsed.encrypted, 1);
    EXPECT_EQ(parsed.sendTime, block.sendTime);
    EXPECT_EQ(parsed.blockId, block.blockId);
    EXPECT_EQ(parsed.sendRate, block.sendRate);
    EXPECT_EQ(parsed.payloadLength, 992);

    // Not data, wrong version, too short or too long: refused.
    parsed.packet[1] = 0x02;
    // 0x02 in byte 1 is what a plain ack packet carries (see the ack round's golden bytes below),
    // so a data parser has to turn it away.
    EXPECT_EQ(ParseDataPacket(&parsed, 40), ZELT_E_BAD_ARG);
    // The previous change is undone before the next one, so the type byte no longer matters when
    // the version byte is tried. Byte 0 is restored in the same way before the two length checks.
    parsed.packet[1] = 0x00;
    parsed.packet[0] = 0x40;
    EXPECT_EQ(ParseDataPacket(&parsed, 40), ZELT_E_BAD_ARG);
    parsed.packet[0] = 0x80;
    EXPECT_EQ(ParseDataPacket(&parsed, 31), ZELT_E_BAD_ARG);
    EXPECT_EQ(ParseDataPacket(&parsed, kMaxDatagram + 1), ZELT_E_BAD_ARG);
}

TEST(V2Packet, HandshakeGoldenBytesForFiveCharacterAndEmptyNames) {
    uint8_t header[32];
    EncodeHandshakeHeader(header, 0xA1B2C3D4, 2, 1);
    const Bytes goldenHeader = {0xB2, 0x01, 0x00, 0x20, 0x00, 0x00, 0x00, 0x01, 0,    0, 0,
                                0,    0,    0,    0,    0,    0xA1, 0xB2, 0xC3, 0xD4, 0, 0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
    EXPECT_EQ(Prefix(header, 32), goldenHeader);
    EXPECT_EQ(HandshakeChannel(header), 2);
    EXPECT_EQ(HandshakeRound(header), 1);
    // Marking overwrites bytes 6 and 7, which held round 1 as 00 01, with 01 00. The round
    // therefore has to be read before this call.
    MarkHandshakeConfirmation(header);
    EXPECT_EQ(header[6], 0x01);
    EXPECT_EQ(header[7], 0x00);

    uint8_t body[kHandshakeRequestLimit];
    int n = EncodeHandshakeBody(NamedBody("hello"), body, sizeof body);
    // Sixteen fixed bytes come first: magic 0x5A, direction, status, a zero, the file size in
    // bytes 4 to 11 (2500 is 09 C4) and the block size in 12 to 15 (992 is 03 E0). Then comes an
    // item: type 1, a zero, a two-byte length and the zero-padded name. "hello" takes 8 bytes, so
    // the body is 16 + 4 + 8 = 28.
    const Bytes golden5 = {0x5A, 0x01, 0x00, 0x00, 0,    0,    0,    0,    0,    0,
                           0x09, 0xC4, 0,    0,    0x03, 0xE0, 0x01, 0x00, 0x00, 0x08,
                           'h',  'e',  'l',  'l',  'o',  0,    0,    0};
    EXPECT_EQ(Prefix(body, n), golden5);

    // An empty name still produces an item, with four zero bytes as its value: 16 + 4 + 4 = 24.
    // Rounding a length of 0 up to a multiple of four would have given no value bytes.
    n = EncodeHandshakeBody(NamedBody(""), body, sizeof body);
    ASSERT_EQ(n, 24);
    const Bytes goldenEmpty = {0x01, 0x00, 0x00, 0x04, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(body + 16, body + 24), goldenEmpty);
}

TEST(V2Packet, HandshakeRoundTripCarriesAuthAndCutsTheBitmapToTheLimit) {
    HandshakeBody in = NamedBody("segment-7");
    // Direction 0 is the one that may carry file size 0; with direction 1 the parser would answer
    // ZELT_E_HANDSHAKE.
    in.direction = 0;
    in.fileSize = 0;
    in.authLength = 40;
    for (int i = 0; i < 40; ++i) in.auth[i] = static_cast<uint8_t>(i + 1);
    Bytes bitmap(1500, 0xF0);
    in.hasBitmap = true;
    // The offset needs more than 32 bits, so a field cut to four bytes would lose the leading 01
    // and fail the comparison after parsing.
    in.bitmapOffset = 0x0102030405LL;
    // The body holds only a pointer to the bitmap, so the vector must stay alive and unresized
    // until the last encode below.
    in.bitmap = bitmap.data();
    in.bitmapLength = static_cast<int32_t>(bitmap.size());

    struct Case {
        int limit;
        // For the answer this is the limit less 88 bytes: 16 fixed, 4 + 12 for the name item
        // ("segment-7" padded to 12), 4 + 40 for the auth item, and 12 that the bitmap item needs
        // ahead of its bytes. The bitmap is what gives way; name and auth must arrive whole.
        int bitmapBytes;
    };
    // A request has room for the whole 1024-byte cap; an answer cuts it to what fits.
    const Case cases[] = {
        {kHandshakeRequestLimit, 1024},
        {kHandshakeAnswerLimit, kHandshakeAnswerLimit - (16 + 4 + 12 + 4 + 40) - 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        uint8_t body[kHandshakeRequestLimit];
        // The encoder gets c.limit and not the array's size, because the limit is what decides
        // where the bitmap is cut.
        const int n = EncodeHandshakeBody(in, body, c.limit);
        EXPECT_LE(n, c.limit);
        HandshakeBody out;
        ASSERT_EQ(ParseHandshake(body, n, &out), 0);
        EXPECT_EQ(out.direction, 0);
        EXPECT_STREQ(out.name, "segment-7");
        EXPECT_EQ(out.blockSize, 992u);
        ASSERT_EQ(out.authLength, 40);
        EXPECT_EQ(Bytes(out.auth, out.auth + 40), Bytes(in.auth, in.auth + 40));
        ASSERT_TRUE(out.hasBitmap);
        EXPECT_EQ(out.bitmapOffset, 0x0102030405LL);
        EXPECT_EQ(out.bitmapLength, c.bitmapBytes);
        EXPECT_EQ(out.bitmap[0], 0xF0);
    }
}

TEST(V2Packet, ParseHandshakeRefusesMalformedBodiesAndMapsStatuses) {
    uint8_t good[64];
    const int goodLength = EncodeHandshakeBody(NamedBody("hello"), good, sizeof good);
    struct Case {
        const char* what;
        void (*change)(uint8_t* body);
        int length;  // -1: the whole body
        int32_t expected;
    };
    // Offsets refer to the 28-byte "hello" body. Bytes 10 and 11 are the only nonzero ones of size
    // 2500, and 14 and 15 those of block size 992. 05 2C is 1324, the largest block size accepted.
    // Zeroing byte 21 leaves a zero with letters after it. Length 15 is one short of the fixed
    // part, while 26 cuts only the name item, which is not an error.
    const Case cases[] = {
        {"valid", [](uint8_t*) {}, -1, 0},
        {"bad magic", [](uint8_t* b) { b[0] = 0x5B; }, -1, ZELT_E_HANDSHAKE},
        {"direction 2", [](uint8_t* b) { b[1] = 2; }, -1, ZELT_E_HANDSHAKE},
        {"status 1", [](uint8_t* b) { b[2] = 1; }, -1, ZELT_E_PEER_NOT_FOUND},
        {"status 2", [](uint8_t* b) { b[2] = 2; }, -1, ZELT_E_PEER_ACCESS},
        {"status 3", [](uint8_t* b) { b[2] = 3; }, -1, ZELT_E_PEER_REFUSED},
        {"status 4", [](uint8_t* b) { b[2] = 4; }, -1, ZELT_E_PEER_BUSY},
        {"status 5", [](uint8_t* b) { b[2] = 5; }, -1, ZELT_E_PEER_AUTH},
        {"status 6", [](uint8_t* b) { b[2] = 6; }, -1, ZELT_E_PEER_REFUSED},
        {"status 200", [](uint8_t* b) { b[2] = 200; }, -1, ZELT_E_PEER_REFUSED},
        {"sending without size", [](uint8_t* b) { b[10] = b[11] = 0; }, -1, ZELT_E_HANDSHAKE},
        {"block size 0", [](uint8_t* b) { b[14] = b[15] = 0; }, -1, ZELT_E_HANDSHAKE},
        {"block size 1324", [](uint8_t* b) { b[14] = 0x05, b[15] = 0x2C; }, -1, 0},
        {"block size 1325", [](uint8_t* b) { b[14] = 0x05, b[15] = 0x2D; }, -1, ZELT_E_HANDSHAKE},
        {"name with an inner zero", [](uint8_t* b) { b[21] = 0; }, -1, ZELT_E_HANDSHAKE},
        {"shorter than a body", [](uint8_t*) {}, 15, ZELT_E_HANDSHAKE},
        {"name item cut off", [](uint8_t*) {}, 26, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t body[64];
        // A fresh copy for each case keeps one change from leaking into the next.
        std::memcpy(body, good, goodLength);
        c.change(body);
        HandshakeBody out;
        EXPECT_EQ(ParseHandshake(body, c.length < 0 ? goodLength : c.length, &out), c.expected);
    }

    HandshakeBody receiving = NamedBody("x");
    receiving.direction = 0;
    receiving.fileSize = 0;
    uint8_t body[64];
    int n = EncodeHandshakeBody(receiving, body, sizeof body);
    HandshakeBody out;
    EXPECT_EQ(ParseHandshake(body, n, &out), 0) << "a receiving request carries no size";
    receiving.blockSize = 0;
    n = EncodeHandshakeBody(receiving, body, sizeof body);
    EXPECT_EQ(ParseHandshake(body, n, &out), ZELT_E_HANDSHAKE)
        << "block size 0 refused in either direction";

    // The reverse of the status cases above: what the local side reports to its peer. Errors
    // without a status of their own become 6, which the peer reads as ZELT_E_PEER_REFUSED, so the
    // exact local cause does not cross the wire.
    struct Status {
        int32_t local;
        uint8_t remote;
    };
    const Status statuses[] = {{0, 0},
                               {ZELT_E_NOT_FOUND, 1},
                               {ZELT_E_FILE_ACCESS, 2},
                               {ZELT_E_BUSY, 4},
                               {ZELT_E_AUTH_DENIED, 5},
                               {ZELT_E_HANDSHAKE, 6},
                               {ZELT_E_NO_MEMORY, 6},
                               {ZELT_E_BAD_ARG, 6}};
    for (const Status& s : statuses) EXPECT_EQ(LocalErrToRemote(s.local), s.remote) << s.local;
}

TEST(V2Packet, ParseHandshakeRefusesOverlongNameAndAuthItems) {
    struct Case {
        uint8_t type;
        int length;
        int32_t expected;
    };
    // Type 1 is the name, accepted up to 1024 bytes, and type 2 the auth data, accepted up to 128.
    // An item that is complete but too long fails the whole body, unlike the cut-off item in the
    // previous test.
    const Case cases[] = {
        {1, 1024, 0}, {1, 1028, ZELT_E_HANDSHAKE}, {2, 128, 0}, {2, 129, ZELT_E_HANDSHAKE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // The body is built by hand so that the item length can be set freely. Filling it with 'a'
        // leaves no zero inside the name, which would be refused for a different reason.
        Bytes body(16 + 4 + c.length, 'a');
        body[0] = 0x5A;
        body[1] = 0;
        body[2] = body[3] = 0;
        std::fill(body.begin() + 4, body.begin() + 16, 0);
        // This must follow the fill, which clears byte 15 too. With direction 0 a zero file size
        // is valid, and block size 16 is in range, so only the item length decides the result.
        body[15] = 0x10;  // block size 16
        body[16] = c.type;
        body[17] = 0;
        body[18] = static_cast<uint8_t>(c.length >> 8);
        body[19] = static_cast<uint8_t>(c.length);
        HandshakeBody out;
        EXPECT_EQ(ParseHandshake(body.data(), static_cast<int>(body.size()), &out), c.expected);
    }
}

TEST(V2Packet, FinAndRstAckGoldenBytes) {
    uint8_t fin[kFinSize];
    ASSERT_EQ(EncodeFin(fin, sizeof fin, 0xDEADBEEF), 32);
    Bytes goldenFin(32, 0);
    goldenFin[0] = 0x80;
    goldenFin[1] = 0x03;
    goldenFin[16] = 0xDE;
    goldenFin[17] = 0xAD;
    goldenFin[18] = 0xBE;
    goldenFin[19] = 0xEF;
    EXPECT_EQ(Prefix(fin, 32), goldenFin);

    uint8_t rst[kRstAckSize];
    // A reset differs from a plain ack in byte 1 (0x12 instead of 0x02) and in bytes 36 to 38,
    // which are FF FF 40 instead of zeros. It ends after the 40 fixed bytes, without reports or a
    // bitmap item.
    ASSERT_EQ(EncodeRstAck(rst, sizeof rst, AckHeader{0x01020304, 0x00000BB8, true, 0x1234}), 40);
    const Bytes goldenRst = {0x80, 0x12, 0x1E, 0x00, 0,    0,    0,    0,    0,    0,
                             0,    0,    0x00, 0x00, 0x0B, 0xB8, 0x01, 0x02, 0x03, 0x04,
                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                             0,    0,    0x0A, 0x02, 0x12, 0x34, 0xFF, 0xFF, 0x40, 0x00};
    EXPECT_EQ(Prefix(rst, 40), goldenRst);

    AckView view;
    ASSERT_EQ(DecodeAck(rst, 40, &view), 0);
    EXPECT_TRUE(view.reset());
    EXPECT_EQ(view.ackNumber, 0x1234);
    EXPECT_FALSE(view.hasBitmap);
    // One byte too little room gives length 0, not a negative error code.
    EXPECT_EQ(EncodeFin(fin, 31, 1), 0);
}

TEST(V2Packet, AckRoundOf801ValidBytesIsTwoPacketsSixThousandFourHundredBlocksApart) {
    ChannelReport reports[2] = {{0, 50, 3, 700, 990, 10, 8000000, 1000000},
                                {1, 60, 4, 800, 1000, 0, 9000000, 0}};
    Bytes valid(801);
    // Multiplying by 7 modulo 256 makes the two chunks differ: valid[0] is 0 and valid[800] is
    // 5600 mod 256 = 224, so a second packet that started from the wrong byte would show.
    for (size_t i = 0; i < valid.size(); ++i) valid[i] = static_cast<uint8_t>(i * 7);
    static uint8_t packets[kAckMaxPackets][kAckPacketSize];
    int lengths[kAckMaxPackets];
    const AckHeader header{0xCAFEF00D, 1234, false, 77};
    const int n = BuildAckRound(header, reports, 2, false, 4096, valid.data(), 801, 4096, packets,
                                lengths, kAckMaxPackets);
    ASSERT_EQ(n, 2);
    // A packet holds 40 fixed bytes, 28 per report, 12 for the bitmap item's head and at most 800
    // bitmap bytes. With 801 bytes that makes 908 and 109. One bit stands for one block, so 800
    // bytes cover 6400 blocks.
    EXPECT_EQ(lengths[0], 40 + 2 * 28 + 12 + 800);
    EXPECT_EQ(lengths[1], 40 + 2 * 28 + 12 + 1);

    // Golden bytes of the second packet's fixed part, first report and bitmap item.
    const Bytes goldenFixed = {0x80, 0x02, 0x1E, 0x00, 0,    0,    0,    0,    0,    0,
                               0,    0,    0x00, 0x00, 0x04, 0xD2, 0xCA, 0xFE, 0xF0, 0x0D,
                               0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                               0,    0,    0x0A, 0x02, 0x00, 0x4D, 0x00, 0x00, 0,    0};
    EXPECT_EQ(Prefix(packets[1], 40), goldenFixed);
    const Bytes goldenReport = {0x02, 0x00, 0x00, 0x18, 0x00, 0x32, 0x00, 0x03, 0x02, 0xBC,
                                0x00, 0x00, 0x00, 0x00, 0x03, 0xDE, 0x00, 0x00, 0x00, 0x0A,
                                0x00, 0x7A, 0x12, 0x00, 0x00, 0x0F, 0x42, 0x40};
    // A report is a 4-byte item head with the channel in its second byte and length 0x18, then 24
    // bytes: four two-byte and four four-byte fields. The last is the asked rate, 0x0F4240 =
    // 1000000.
    EXPECT_EQ(Bytes(packets[1] + 40, packets[1] + 68), goldenReport);
    const Bytes goldenBitmap = {0x03, 0x00, 0x00, 0x09, 0x00, 0x00,      0x10,
                                0x00, 0x00, 0x00, 0x29, 0x00, valid[800]};
    // The item starts at 40 + 2 * 28 = 96. Its length 9 counts two four-byte block numbers and one
    // bitmap byte, with no padding. The first number, 0x1000 = 4096, is the same in both packets;
    // the second moves on to 0x2900 = 4096 + 6400.
    EXPECT_EQ(Bytes(packets[1] + 96, packets[1] + 109), goldenBitmap);

    for (int i = 0; i < 2; ++i) {
        AckView view;
        ASSERT_EQ(DecodeAck(packets[i], lengths[i], &view), 0);
        EXPECT_EQ(view.ackNumber, 77);
        EXPECT_EQ(view.reportCount, 2);
        EXPECT_EQ(view.reports[0].askedRate, 1000000u);
        ASSERT_TRUE(view.hasBitmap);
        EXPECT_FALSE(view.bitmap.finished);
        EXPECT_EQ(view.bitmap.firstBitIndex, 4096u);
        EXPECT_EQ(view.bitmap.chunkFirstBlock, 4096u + 6400u * i);
        EXPECT_EQ(Bytes(view.bitmap.bytes, view.bitmap.bytes + view.bitmap.length),
                  Bytes(valid.begin() + 800 * i, valid.begin() + 800 * i + lengths[i] - 108));
    }

    // Finished, or nothing valid: one packet without bitmap bytes.
    EXPECT_EQ(
        BuildAckRound(header, reports, 2, true, 9, valid.data(), 801, 0, packets, lengths, 128), 1);
    // The finished flag wins over the 801 bytes handed in: the bitmap item is still sent, but only
    // as its 12-byte head.
    EXPECT_EQ(lengths[0], 40 + 56 + 12);
    EXPECT_EQ(packets[0][97], 1) << "finished flag in the bitmap item";
    EXPECT_EQ(BuildAckRound(header, reports, 0, false, 0, nullptr, 0, 0, packets, lengths, 128), 1);
    EXPECT_EQ(lengths[0], 52);
    // The round is capped.
    Bytes big(800 * 5, 0);
    // 4000 bytes would need five packets of 800, but the last argument allows three, so the return
    // value is the number built and not the number needed.
    EXPECT_EQ(BuildAckRound(header, nullptr, 0, false, 0, big.data(), 4000, 0, packets, lengths, 3),
              3);
}

TEST(V2Packet, DecodeAckIgnoresReportsOfChannelSixteenAndStopsAtACutItem) {
    static uint8_t packets[1][kAckPacketSize];
    int lengths[1];
    ChannelReport reports[2] = {{15, 1, 0, 0, 0, 0, 0, 5}, {0, 2, 0, 0, 0, 0, 0, 6}};
    BuildAckRound(AckHeader{1, 0, false, 1}, reports, 2, false, 0, nullptr, 0, 0, packets, lengths,
                  1);
    // Byte 41 is the channel in the head of the first report. The item's length stays intact, so
    // the decoder can step over that report and still reach the second one and the bitmap item.
    packets[0][41] = 16;  // first report now names channel 16
    AckView view;
    ASSERT_EQ(DecodeAck(packets[0], lengths[0], &view), 0);
    ASSERT_EQ(view.reportCount, 1);
    EXPECT_EQ(view.reports[0].channel, 0);
    EXPECT_TRUE(view.hasBitmap);

    // The bitmap item claims more bytes than the packet holds: the walk stops before it.
    packets[0][99] = 200;
    // Byte 99 is the low length byte of the bitmap item at 96, which has only 8 bytes left after
    // its head. A cut item ends the walk without an error, so what was read before it still
    // counts.
    ASSERT_EQ(DecodeAck(packets[0], lengths[0], &view), 0);
    EXPECT_FALSE(view.hasBitmap);

    // Byte 32 is 0x0A in both golden acks. A different value there fails the whole packet, whereas
    // a bad item only ends or skips part of the walk.
    packets[0][32] = 11;
    EXPECT_EQ(DecodeAck(packets[0], lengths[0], &view), ZELT_E_BAD_ARG);
    EXPECT_EQ(DecodeAck(packets[0], 39, &view), ZELT_E_BAD_ARG);
}

TEST(V2Seqno, CompareAndOffsetAcrossTheWrap) {
    struct Case {
        uint16_t a, b;
        int32_t compare, offset;
    };
    // A positive result means a is the later number. Only the sign of compare is a guide once the
    // numbers are far apart: for 2 and 65534 it gives 65532, while offset gives the true distance,
    // 2 - 65534 + 65536 = 4. A gap of 16382 is taken as it stands, but 17000 already counts as a
    // wrap, so 20000 lies behind 3000: 17000 - 65536 = -48536.
    const Case cases[] = {
        {0, 65535, 65535, 1},     {20000, 3000, -17000, -48536}, {3000, 20000, 17000, 48536},
        {2, 65534, 65532, 4},     {65534, 2, -65532, -4},        {100, 100, 0, 0},
        {16382, 0, 16382, 16382},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " vs " + std::to_string(c.b));
        EXPECT_EQ(seqnoCompare(c.a, c.b), c.compare);
        EXPECT_EQ(seqnoOffset(c.a, c.b), c.offset);
    }
}

TEST(V2AckRing, KeepsTheLast128SendTimes) {
    AckBuf ring;
    initAckBuf(&ring);
    uint32_t t = 0;
    EXPECT_EQ(getAckSendTime(&ring, 0, &t), ZELT_E_NOT_FOUND);
    // After 200 records the ring holds the last 128, numbers 72 to 199. The time is 1000 plus the
    // number, so a wrong slot shows in the value.
    for (uint32_t i = 0; i < 200; ++i) appendAckRec(&ring, static_cast<uint16_t>(i), 1000 + i);
    EXPECT_EQ(getAckSendTime(&ring, 199, &t), 0);
    EXPECT_EQ(t, 1199u);
    EXPECT_EQ(getAckSendTime(&ring, 72, &t), 0);
    EXPECT_EQ(t, 1072u);
    // The two failures differ: 71 was recorded but has been overwritten, while 300 was never
    // recorded.
    EXPECT_EQ(getAckSendTime(&ring, 71, &t), ZELT_E_BAD_ARG);
    EXPECT_EQ(getAckSendTime(&ring, 300, &t), ZELT_E_NOT_FOUND);

    // Numbers wrap from 65535 to 0 inside the ring.
    initAckBuf(&ring);
    // The cast turns 65538 into number 2, while the stored time keeps the unwrapped value and so
    // proves which record was found.
    for (uint32_t i = 65530; i < 65540; ++i) appendAckRec(&ring, static_cast<uint16_t>(i), i);
    EXPECT_EQ(getAckSendTime(&ring, 2, &t), 0);
    EXPECT_EQ(t, 65538u);
}
