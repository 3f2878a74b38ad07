// Written byte ranges of an upload: when they cover the file, whatever the order, overlaps
// and repeats of the writes.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "WrittenRanges.h"

namespace devserver {
namespace {

TEST(WrittenRanges, CoveredOnlyOnceEveryByteIsWritten) {
    struct Case {
        const char* what;
        int64_t size;
        // Lengths may add up to more than the size without covering it: in "one byte missing" they
        // total 14 for 10 bytes, yet byte 4 is never written. A negative offset loses its front
        // part, so {-5, 8} covers bytes 0 to 2.
        std::vector<std::pair<int64_t, int64_t>> writes;  // offset, length
        bool covered;
    } cases[] = {
        {"in order", 10, {{0, 4}, {4, 4}, {8, 2}}, true},
        {"backwards", 10, {{8, 2}, {4, 4}, {0, 4}}, true},
        {"gap filled last", 10, {{0, 3}, {6, 4}, {3, 3}}, true},
        {"overlaps and repeats", 10, {{2, 5}, {0, 3}, {2, 5}, {5, 5}}, true},
        {"one byte missing", 10, {{0, 4}, {5, 5}, {5, 5}}, false},
        {"last byte missing", 10, {{0, 9}}, false},
        {"past the end is clipped", 10, {{0, 5}, {5, 100}}, true},
        {"before the start is clipped", 10, {{-5, 8}, {3, 7}}, true},
        {"empty and negative writes", 10, {{0, 0}, {2, -3}, {0, 9}}, false},
        {"a file of no bytes", 0, {}, true},
    };
    for (const Case& c : cases) {
        WrittenRanges written(c.size);
        // Starts from the state before any write, so the empty file, which has no writes, still
        // has an answer to compare.
        bool last = written.Covered();
        // Each answer replaces the one before, so only that of the final write is checked.
        for (const auto& w : c.writes) last = written.Add(w.first, w.second);
        EXPECT_EQ(last, c.covered) << c.what;
        EXPECT_EQ(written.Covered(), c.covered) << c.what;
    }
}

TEST(WrittenRanges, TheWriteThatCompletesTheFileIsTheFirstToSaySo) {
    WrittenRanges written(100);
    // Nine writes from offset 90 down to 10 cover bytes 10 to 99. Bytes 0 to 9 stay open, so each
    // answer must be false.
    for (int64_t offset = 90; offset > 0; offset -= 10) EXPECT_FALSE(written.Add(offset, 10));
    EXPECT_TRUE(written.Add(0, 10));
}

}  // namespace
}  // namespace devserver
