#include "base/UniqueString.h"

#include "ManualClock.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(UniqueString, TheEpochSecondsComeFirstAndTheBufferFormCutsAtItsSize) {
    nrx::test::ManualClock manual(1700000000123);
    nrx::test::ScopedClock installed(manual);
    EXPECT_EQ(getuniquestring(QString("f1")), "1700000000f1");

    char buffer[32];
    ASSERT_EQ(getuniquestring("f1", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "1700000000f1");
    char small[6];
    std::memset(small, 'x', sizeof small);
    ASSERT_EQ(getuniquestring("f1", small, sizeof small), 0);
    EXPECT_STREQ(small, "17000") << "cut and terminated within its size";

    struct Refused {
        const char* text;
        char* buffer;
        int size;
    } refused[] = {{nullptr, buffer, 8}, {"f1", nullptr, 8}, {"f1", buffer, 0}, {"f1", buffer, -1}};
    for (const Refused& call : refused) {
        EXPECT_EQ(getuniquestring(call.text, call.buffer, call.size), -1) << call.size;
    }
}

}  // namespace
