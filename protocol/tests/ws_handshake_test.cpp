/*
 * Pins the wire form of the handshake by comparing composed messages with bytes written out by
 * hand, then tests the reading side. Checking has two stages: handshake_parse judges the items one
 * by one, and handshake_check_request judges whether the resulting fields make sense together.
 * Both report ZELT_E_BAD_ARG, but an item that is merely absent passes the first stage. The fixed
 * part of a message is little-endian, while the items after it are big-endian. The tests share
 * only small helpers and no state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tlv.h"
#include "ws_backend/ws_compose.h"
#include "ws_backend/ws_handshake.h"
#include "zelt/zelt_error.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const buffer* b) {
    return Bytes(b->data, b->data + b->len);
}

// Starts from zeros, so an optional field that a test does not set is left out of the built
// message. strcpy checks no length, so the name must fit the field.
handshake_info named(int32_t method, const char* name) {
    handshake_info info{};
    info.method = method;
    std::strcpy(info.name, name);
    return info;
}

// Writes two bytes of type, two of length and then the value, so the call must return 4 plus the
// value's size. For example, item(1, {0, 0, 0, 1}) gives 0 1 0 4 0 0 0 1.
Bytes item(uint16_t type, Bytes value) {
    Bytes out(4 + value.size());
    EXPECT_EQ(tlv_raw_put(out.data(), static_cast<int32_t>(out.size()), type, value.data(),
                          static_cast<int32_t>(value.size())),
              static_cast<int32_t>(out.size()));
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Takes the items alone, without the header and the fixed part that precede them in a message.
int32_t parse(const Bytes& body, handshake_info* info) {
    return handshake_parse(body.data(), static_cast<int32_t>(body.size()), info);
}

}  // namespace

TEST(WsHandshake, GoldenBytesOfAPutRequest) {
    handshake_info info = named(1, "abc");
    // Every nonzero byte differs, so a swapped byte order would show. The value fills five of the
    // eight bytes on the wire.
    info.file_size = 0x0102030405;
    info.auth_len = 2;
    info.auth_data[0] = 'K';
    info.auth_data[1] = '1';
    info.mtu_size = 1024;
    info.max_bitrate = 1000;  // a sender never offers its cap
    buffer b;
    ASSERT_EQ(compose_request(&b, WS_REQ_HANDSHAKE, 0, 0, &info), 0);
    // clang-format off
    const Bytes golden = {
        'Z', 1, 1, 0,                                      // header: request
        1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    // kind 1, sequence 0
        0, 1, 0, 4, 0, 0, 0, 1,                            // method: put
        0, 2, 0, 3, 'a', 'b', 'c',                         // name
        0, 3, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5,                // file size
        0, 4, 0, 2, 'K', '1',                              // authentication
        0, 10, 0, 4, 0, 0, 4, 0,                           // MTU 1024
    };
    // clang-format on
    EXPECT_EQ(bytes_of(&b), golden);
}

// The order of the items is part of the format checked here. The MTU, item 10, comes ahead of the
// cap, item 8, so sorting the items by type would break the comparison.
TEST(WsHandshake, GoldenBytesOfAResumingGetAndItsAnswer) {
    handshake_info info = named(0, "abc");
    info.file_size = 5000;
    info.offset = 3968;
    info.mtu_size = 1024;
    info.max_bitrate = 64000;
    buffer b;
    ASSERT_EQ(compose_request(&b, WS_REQ_HANDSHAKE, 7, 0, &info), 0);
    // clang-format off
    const Bytes golden = {
        'Z', 1, 1, 0,                                      // header: request
        1, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    // kind 1, sequence 7
        0, 1, 0, 4, 0, 0, 0, 0,                            // method: get
        0, 2, 0, 3, 'a', 'b', 'c',                         // name
        0, 3, 0, 8, 0, 0, 0, 0, 0, 0, 0x13, 0x88,          // file size 5000
        0, 6, 0, 8, 0, 0, 0, 0, 0, 0, 0x0F, 0x80,          // offset 3968
        0, 10, 0, 4, 0, 0, 4, 0,                           // MTU, before
        0, 8, 0, 4, 0, 0, 0xFA, 0x00,                      // the receiver's cap 64000
    };
    // clang-format on
    ASSERT_EQ(bytes_of(&b), golden);

    // The parsed request supplies the kind and the sequence 7 that the response has to repeat.
    ws_msg m;
    ASSERT_EQ(ws_msg_parse(b.data, b.len, &m), 0);
    handshake_info answer{};
    // The request was a get, so the answer says put, the role of the side that answers. Name and
    // MTU stay unset and do not appear in the answer.
    answer.method = 1;
    answer.file_size = 5000;
    answer.offset = 3968;
    buffer rsp;
    ASSERT_EQ(compose_response(&rsp, &m.header, &m.req, 0, &answer), 0);
    // clang-format off
    const Bytes golden_answer = {
        'Z', 1, 2, 0,                                      // header: response
        1, 0, 7, 0, 0, 0,                                  // kind, sequence, code 0
        0, 1, 0, 4, 0, 0, 0, 1,                            // method: put
        0, 3, 0, 8, 0, 0, 0, 0, 0, 0, 0x13, 0x88,          // file size
        0, 6, 0, 8, 0, 0, 0, 0, 0, 0, 0x0F, 0x80,          // offset
    };
    // clang-format on
    EXPECT_EQ(bytes_of(&rsp), golden_answer);

    handshake_info back{};
    // The items of a response start at byte 10, after 4 bytes of header and 2 each of kind,
    // sequence and code. In a request they start at byte 20.
    ASSERT_EQ(handshake_parse(rsp.data + 10, rsp.len - 10, &back), 0);
    EXPECT_EQ(back.method, 1);
    EXPECT_EQ(back.file_size, 5000u);
    EXPECT_EQ(back.offset, 3968u);
}

TEST(WsHandshake, GoldenBytesOfARefusal) {
    handshake_info info = named(1, "abc");
    info.mtu_size = 1024;
    buffer req;
    // The two bytes of the sequence differ, so the expected 0x03, 0x02 proves the low byte goes
    // first. The code that follows reads 0xFE21, or -479 as a signed 16-bit number.
    ASSERT_EQ(compose_request(&req, WS_REQ_HANDSHAKE, 0x0203, 0, &info), 0);
    ws_msg m;
    ASSERT_EQ(ws_msg_parse(req.data, req.len, &m), 0);
    buffer rsp;
    ASSERT_EQ(compose_response(&rsp, &m.header, &m.req, ZELT_E_AUTH_DENIED, nullptr), 0);
    EXPECT_EQ(bytes_of(&rsp), (Bytes{'Z', 1, 2, 0, 1, 0, 0x03, 0x02, 0x21, 0xFE}));
}

TEST(WsHandshake, ParseTakesAPlainPutAndRefusesEveryMalformedItem) {
    const Bytes method_put = item(1, {0, 0, 0, 1});
    const Bytes name = item(2, {'f'});
    const Bytes size = item(3, {0, 0, 0, 0, 0, 0, 0, 100});
    const Bytes mtu = item(10, {0, 0, 4, 0});

    handshake_info info{};
    // Zero would already mean get, so the method starts out as unknown.
    info.method = WS_METHOD_UNKNOWN;
    ASSERT_EQ(parse(concat({method_put, name, size, mtu}), &info), 0);
    EXPECT_EQ(info.method, 1);
    EXPECT_STREQ(info.name, "f");
    EXPECT_EQ(info.file_size, 100u);
    EXPECT_EQ(info.mtu_size, 1024u);
    // An empty body is no parse error. A missing method, name or MTU is caught later, by
    // handshake_check_request.
    EXPECT_EQ(parse({}, &info), 0);

    const Bytes long_name(1024, 'n');
    struct Case {
        const char* what;
        Bytes body;
    };
    // Items 5 and 9 stand behind valid ones, so that only they can be the cause of the refusal. A
    // name with a zero byte inside would read back from the C string as just "a". The cut item
    // announces 4 bytes of value and holds 2.
    const Case refused[] = {
        {"method 2", item(1, {0, 0, 0, 2})},
        {"method of 8 bytes", item(1, {0, 0, 0, 0, 0, 0, 0, 1})},
        {"item 5", concat({method_put, name, item(5, {1})})},
        {"item 9", concat({method_put, name, size, item(9, {0, 0, 0, 1})})},
        {"type 0", item(0, {})},
        {"type 11", item(11, {1})},
        {"empty name", item(2, {})},
        {"name of 1024 bytes", item(2, long_name)},
        {"name holding a zero byte", item(2, {'a', 0, 'b'})},
        {"authentication of 129 bytes", item(4, Bytes(129, 1))},
        {"empty authentication", item(4, {})},
        {"file size of 4 bytes", item(3, {0, 0, 0, 1})},
        {"offset of 4 bytes", item(6, {0, 0, 0, 1})},
        {"MTU of 2 bytes", item(10, {4, 0})},
        {"a cut item", Bytes{0, 1, 0, 4, 0, 0}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        handshake_info any{};
        EXPECT_EQ(parse(c.body, &any), ZELT_E_BAD_ARG);
    }
}

TEST(WsHandshake, PassiveChecksOfARequest) {
    struct Case {
        const char* what;
        int32_t method;
        const char* name;
        uint64_t file_size, offset, size;
        uint32_t mtu;
        int32_t expect;
    };
    // The largest 64-bit value, used for a sum that overflows. An offset of 50 plus a size of top
    // - 10 wraps round to 39, which is below the file size of 100, so comparing the plain sum
    // would let the request through.
    const uint64_t top = ~0ull;
    // An offset equal to the file size is allowed as long as no bytes are asked for beyond it: 100
    // + 0 passes, 100 + 1 does not.
    const Case cases[] = {
        {"plain put", 1, "f", 100, 0, 0, 1024, 0},
        {"no MTU", 1, "f", 100, 0, 0, 0, ZELT_E_BAD_ARG},
        {"no method", WS_METHOD_UNKNOWN, "f", 100, 0, 0, 1024, ZELT_E_BAD_ARG},
        {"no name", 1, "", 100, 0, 0, 1024, ZELT_E_BAD_ARG},
        {"offset at the end", 0, "f", 100, 100, 0, 1024, 0},
        {"one byte past the end", 0, "f", 100, 100, 1, 1024, ZELT_E_BAD_ARG},
        {"offset past the end", 0, "f", 100, 101, 0, 1024, ZELT_E_BAD_ARG},
        {"a sum that would wrap", 0, "f", 100, 50, top - 10, 1024, ZELT_E_BAD_ARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        handshake_info info = named(c.method, c.name);
        info.file_size = c.file_size;
        info.offset = c.offset;
        info.size = c.size;
        info.mtu_size = c.mtu;
        EXPECT_EQ(handshake_check_request(&info), c.expect);
    }

    // 255 characters is the longest name accepted. Both strings must outlive the table below,
    // which keeps only pointers to their characters.
    const std::string longest(255, 'n');
    const std::string too_long(256, 'n');
    // Two dots in a row are refused anywhere, even in "a..b" where they climb nowhere. Both kinds
    // of slash count as separators, whatever the platform.
    const std::pair<const char*, bool> names[] = {
        {"file.bin", true},   {"a..b", false}, {"..", false},           {"dir/file", false},
        {"dir\\file", false}, {"", false},     {longest.c_str(), true}, {too_long.c_str(), false},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.first);
        EXPECT_EQ(handshake_name_confined(n.first), n.second);
    }
}

TEST(WsHandshake, BuildLeavesOutWhatIsZeroAndStopsWhenItDoesNotFit) {
    // Each item costs 4 bytes on top of its value, which makes 33 of the 64 available. The method
    // and the file size are written although both are zero here, since zero means get for one and
    // an empty file for the other.
    handshake_info get = named(0, "n");
    get.mtu_size = 1024;
    uint8_t out[64];
    int32_t n = handshake_build(&get, out, sizeof out);
    // method, name, file size, MTU: no offset, size, authentication or cap.
    EXPECT_EQ(n, 8 + 5 + 12 + 8);

    // The name item alone would take 1004 bytes. The builder must then return zero or less, not
    // the length of a partial message.
    handshake_info big = named(1, std::string(1000, 'x').c_str());
    EXPECT_LE(handshake_build(&big, out, sizeof out), 0);
}
