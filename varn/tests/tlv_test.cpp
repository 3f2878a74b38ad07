/*
 * Pins the item codec from three sides: the exact bytes written, encoded items read back, and
 * input that must be refused. The codec keeps no cursor, so the tests add up returned sizes to
 * place and find the next item.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tlv.h"

TEST(Tlv, PutWritesBigEndianTypeAndLengthThenTheValue) {
    uint8_t out[16] = {};
    const uint8_t value[] = {0xAA, 0xBB, 0xCC};
    ASSERT_EQ(tlv_raw_put(out, sizeof out, 0x0102, value, 3), 7);
    const uint8_t golden[] = {0x01, 0x02, 0x00, 0x03, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(std::vector<uint8_t>(out, out + 7), std::vector<uint8_t>(golden, golden + 7));

    // An empty value is a bare header.
    EXPECT_EQ(tlv_raw_put(out, 4, 9, nullptr, 0), 4);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0, 9, 0, 0}));
}

TEST(Tlv, ParseWalksConsecutiveItems) {
    std::vector<uint8_t> bytes(64);
    const uint8_t a[] = {1, 2, 3, 4};
    const uint8_t b[] = {'n', 'a', 'm', 'e', '!'};
    int32_t n = tlv_raw_put(bytes.data(), 64, 1, a, 4);
    n += tlv_raw_put(bytes.data() + n, 64 - n, 2, b, 5);
    // Header plus value for each item: (4 + 4) + (4 + 5) = 17. A failed put would add a negative
    // number, so the test stops here before n is used as a length.
    ASSERT_EQ(n, 17);

    tlv_item item;
    tlv_init(&item);
    ASSERT_EQ(tlv_parse(&item, bytes.data(), n), 0);
    EXPECT_EQ(item.type, 1);
    EXPECT_EQ(item.length, 4);
    EXPECT_EQ(item.size, 8);
    // Comparing addresses, not contents, proves that nothing was copied, so the buffer must
    // outlive the item.
    EXPECT_EQ(item.value, bytes.data() + 4);

    tlv_init(&item);
    // The second item starts at 8, the size of the first, and fills the remaining 9 bytes exactly.
    ASSERT_EQ(tlv_parse(&item, bytes.data() + 8, n - 8), 0);
    EXPECT_EQ(item.type, 2);
    EXPECT_EQ(item.length, 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(item.value), 5), "name!");
}

TEST(Tlv, RefusesWhatItCannotEncodeOrDecode) {
    uint8_t out[8] = {};
    const uint8_t v[4] = {};
    EXPECT_LT(tlv_raw_put(nullptr, 8, 1, v, 4), 0);
    EXPECT_LT(tlv_raw_put(out, 7, 1, v, 4), 0);  // one byte short
    EXPECT_LT(tlv_raw_put(out, 8, 1, nullptr, 4), 0);
    EXPECT_LT(tlv_raw_put(out, 8, 1, v, -1), 0);
    std::vector<uint8_t> big(70000), value(70000);
    // Both buffers exceed the limit, so the length cap alone causes this refusal, not lack of
    // space.
    EXPECT_LT(tlv_raw_put(big.data(), 70000, 1, value.data(), TLV_MAX_VALUE + 1), 0);
    EXPECT_EQ(tlv_raw_put(big.data(), 70000, 1, value.data(), TLV_MAX_VALUE), 0xFFFF);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // The first two cases fail the header check (-1), the last two the length check (-2).
    const Case cases[] = {
        {"empty", {}},
        {"three header bytes", {0, 1, 0}},
        {"value runs past the end", {0, 1, 0, 4, 1, 2, 3}},
        {"length too large for one item", {0, 1, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tlv_item item;
        tlv_init(&item);
        EXPECT_LT(tlv_parse(&item, c.bytes.data(), static_cast<int32_t>(c.bytes.size())), 0);
    }
}
