/*
 * Pins the byte layout of the WebSocket messages, the behaviour of the fixed-size buffer and its
 * queue, and the arithmetic of the token bucket. The message tests put a four-byte header in front
 * of a body with header_and, then compare the result with literal bytes or parse it back. The
 * buffer tests follow ownership: a pushed buffer belongs to the queue until it is popped. The
 * bucket tests pass the clock in as milliseconds, so their results do not depend on real time.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ws_backend/token_bucket.h"
#include "ws_backend/ws_buffer.h"
#include "ws_backend/ws_message.h"
#include "zelt/zelt_error.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes header_and(uint8_t type, const uint8_t* rest, int32_t n) {
    Bytes out(WS_MSG_HEADER_SIZE);
    msg_build_header(out.data(), type);
    out.insert(out.end(), rest, rest + n);
    return out;
}

}  // namespace

TEST(WsMessage, GoldenBytesOfRequestResponseAndDataHeader) {
    uint8_t req[WS_MSG_REQ_SIZE];
    ASSERT_EQ(msg_build_req(req, WS_REQ_ADJUST_BITRATE, 0x0102, 500000), 0);
    // Numbers are little-endian: sequence 0x0102 gives 02 01, and 500000 is 0x07A120, so it gives
    // 20 A1 07 00. The last eight bytes of the 16-byte request stay zero.
    EXPECT_EQ(
        header_and(WS_MSG_REQ, req, sizeof req),
        (Bytes{'Z', 1, 1, 0, 3, 0, 0x02, 0x01, 0x20, 0xA1, 0x07, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));

    msg_req parsed{};
    ASSERT_EQ(msg_parse_req(&parsed, req, sizeof req), 0);
    EXPECT_EQ(parsed.kind, WS_REQ_ADJUST_BITRATE);
    EXPECT_EQ(parsed.seq, 0x0102);
    EXPECT_EQ(parsed.value, 500000);

    uint8_t rsp[WS_MSG_RSP_SIZE];
    // The response repeats the kind and sequence of the request it answers. Its last two bytes, 21
    // FE, are the error code cut to 16 bits: 0xFE21, or -479 when read as signed.
    ASSERT_EQ(msg_build_rsp(rsp, &parsed, ZELT_E_AUTH_DENIED), 0);
    EXPECT_EQ(header_and(WS_MSG_RSP, rsp, sizeof rsp),
              (Bytes{'Z', 1, 2, 0, 3, 0, 0x02, 0x01, 0x21, 0xFE}));

    uint8_t data[3] = {7, 8, 9};
    EXPECT_EQ(header_and(WS_MSG_DATA, data, 3), (Bytes{'Z', 1, 3, 0, 7, 8, 9}));
}

TEST(WsMessage, ParseSplitsEachTypeAndRefusesWhatIsNotOurs) {
    uint8_t req[WS_MSG_REQ_SIZE];
    // 65535 is the largest 16-bit sequence; parsed as a signed number it would come back as -1.
    msg_build_req(req, WS_REQ_HANDSHAKE, 65535, 0);
    Bytes with_body = header_and(WS_MSG_REQ, req, sizeof req);
    // A byte beyond the fixed 16-byte request must come out as the body, not make the request
    // invalid.
    with_body.push_back(0xEE);
    ws_msg m{};
    ASSERT_EQ(ws_msg_parse(with_body.data(), static_cast<int32_t>(with_body.size()), &m), 0);
    EXPECT_EQ(m.req.seq, 65535);
    EXPECT_EQ(m.body_length, 1);
    EXPECT_EQ(m.body[0], 0xEE);

    Bytes one_data_byte{'Z', 1, 3, 0, 42};
    ASSERT_EQ(ws_msg_parse(one_data_byte.data(), 5, &m), 0);
    EXPECT_EQ(m.header.type, WS_MSG_DATA);
    EXPECT_EQ(m.body_length, 1);

    msg_header h{};
    EXPECT_EQ(msg_parse_header(&h, one_data_byte.data(), 4), -1);  // a header alone
    Bytes not_z{'X', 1, 3, 0, 1};
    // A wrong first byte has its own code, -2, while a null output or too few bytes give -1.
    // ws_msg_parse turns such failures into ZELT_E_HANDSHAKE, as the table below expects.
    EXPECT_EQ(msg_parse_header(&h, not_z.data(), 5), -2);
    EXPECT_EQ(msg_parse_header(nullptr, one_data_byte.data(), 5), -1);

    struct Case {
        const char* what;
        Bytes msg;
    };
    // Each entry misses a valid message by one step: types 0 and 4 lie just outside 1 to 3, and
    // the last two bodies are one byte short. The response borrows request bytes because its
    // length alone must refuse it.
    const Case refused[] = {
        {"header only", {'Z', 1, 3, 0}},
        {"wrong magic", {'z', 1, 3, 0, 0}},
        {"unknown type", {'Z', 1, 4, 0, 0}},
        {"type zero", {'Z', 1, 0, 0, 0}},
        {"request of 15 bytes", header_and(WS_MSG_REQ, req, WS_MSG_REQ_SIZE - 1)},
        {"response of 5 bytes", header_and(WS_MSG_RSP, req, WS_MSG_RSP_SIZE - 1)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ws_msg_parse(c.msg.data(), static_cast<int32_t>(c.msg.size()), &m),
                  ZELT_E_HANDSHAKE);
    }
}

TEST(WsBuffer, HoldsOneWholeMessageAndNeverGrows) {
    buffer* b = buffer_new();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data, b->storage + WS_BUFFER_PRE);
    // 65540 is the four-byte header plus 65536 bytes of data.
    EXPECT_EQ(buffer_cap(b), 65540);
    std::vector<uint8_t> full(65540, 0x5A);
    EXPECT_EQ(buffer_input(b, full.data(), 0), -1);
    ASSERT_EQ(buffer_input(b, full.data(), 65540), 0);
    EXPECT_EQ(buffer_space(b), 0);
    EXPECT_EQ(buffer_input(b, full.data(), 1), -2);
    EXPECT_EQ(b->len, 65540);
    buffer_init(b);
    ASSERT_EQ(buffer_input(b, full.data(), 65539), 0);
    // One byte is free and two are offered: the input is refused whole, so len stays 65539 instead
    // of taking the byte that fits.
    EXPECT_EQ(buffer_input(b, full.data(), 2), -2);
    EXPECT_EQ(b->len, 65539);
    buffer_free(b);
    EXPECT_EQ(buffer_cap(nullptr), 0);
}

TEST(WsBuffer, QueueKeepsOrderCountAndBytes) {
    buffer_queue* q = buffer_queue_new();
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(buffer_queue_empty(q));
    buffer* made[3];
    for (int i = 0; i < 3; ++i) {
        made[i] = buffer_new();
        uint8_t v = static_cast<uint8_t>(i);
        // Buffer i holds i + 1 bytes, so the three lengths differ and a wrong byte count in the
        // queue shows which buffer was lost.
        for (int k = 0; k <= i; ++k) buffer_input(made[i], &v, 1);
    }
    buffer_queue_push(q, made[1]);
    buffer_queue_push(q, made[2]);
    // Pushed last but at the head, so the order becomes 0, 1, 2.
    buffer_queue_push_head(q, made[0]);
    EXPECT_EQ(q->count, 3);
    EXPECT_EQ(q->bytes, 1 + 2 + 3);
    EXPECT_EQ(buffer_queue_peek(q), made[0]);

    buffer* first = buffer_queue_pop(q);
    EXPECT_EQ(first, made[0]);
    EXPECT_EQ(q->bytes, 5);
    buffer_free(first);
    // Popping to empty and pushing again must append at the new head.
    buffer_free(buffer_queue_pop(q));
    buffer_free(buffer_queue_pop(q));
    EXPECT_EQ(buffer_queue_pop(q), nullptr);
    EXPECT_EQ(q->count, 0);
    EXPECT_EQ(q->bytes, 0);
    buffer_queue_push(q, buffer_new());
    EXPECT_EQ(q->count, 1);

    // The queue owns what is left: freeing it frees the three buffers (checked under ASan).
    buffer_queue_push(q, buffer_new());
    buffer_queue_push_head(q, buffer_new());
    buffer_queue_free(q);
}

TEST(WsTokenBucket, RefillsAtTheRateAndGrantsOnlyWhatItHolds) {
    token_bucket tb;
    token_bucket_init(&tb);
    token_bucket_set_bitrate(&tb, 8000);
    EXPECT_EQ(tb.rate, 8000u);
    EXPECT_EQ(tb.capacity, 65540u);  // five seconds would be 5000 bytes: less than a message

    EXPECT_EQ(token_bucket_can_consume(&tb, 1), 0);
    token_bucket_update(&tb, 5000);  // starts the bucket only
    EXPECT_EQ(tb.tokens, 0);
    // 8000 bits a second is 1000 bytes a second, so the 1000 ms since the first update add 1000
    // tokens.
    token_bucket_update(&tb, 6000);
    EXPECT_EQ(tb.tokens, 1000);
    // A request is granted whole or not at all: 1001 against 1000 tokens gives 0 and takes
    // nothing.
    EXPECT_EQ(token_bucket_consume(&tb, 1001), 0);
    EXPECT_EQ(tb.tokens, 1000);
    EXPECT_EQ(token_bucket_consume(&tb, 600), 600);
    EXPECT_EQ(tb.tokens, 400);
    EXPECT_EQ(token_bucket_consume(&tb, 0), -1);
    EXPECT_EQ(token_bucket_consume(&tb, -3), -1);
    EXPECT_EQ(token_bucket_consume(nullptr, 3), -1);

    token_bucket unlimited;
    token_bucket_init(&unlimited);
    // With no bit rate set the bucket grants any amount and keeps no count.
    EXPECT_EQ(token_bucket_consume(&unlimited, 123456), 123456);
    EXPECT_EQ(unlimited.tokens, 0);
}

TEST(WsTokenBucket, LowRatesStillLetAWholeMessageOut) {
    // Refilled every millisecond, as a busy service loop does.
    struct Case {
        uint64_t rate;
        uint32_t ms;
        int64_t tokens_at_least;
    };
    const Case cases[] = {
        {64000, 8200, 65540},  // 8 bytes a millisecond, up to one whole message
        {4000, 2000, 1000},    // half a byte a millisecond must not round away
        {1000, 8000, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        token_bucket tb;
        token_bucket_init(&tb);
        token_bucket_set_bitrate(&tb, c.rate);
        // The first update only starts the clock, so the loop runs one step longer: t from 1 to ms
        // + 1 gives exactly ms refills. At 4000 bits a second each adds half a byte, and 2000 of
        // them must make 1000.
        for (uint32_t t = 1; t <= c.ms + 1; ++t) token_bucket_update(&tb, t);
        EXPECT_GE(tb.tokens, c.tokens_at_least);
        EXPECT_GT(token_bucket_can_consume(&tb, c.tokens_at_least), 0);
    }
}
