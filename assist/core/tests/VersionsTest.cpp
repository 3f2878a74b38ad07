#include "core/Versions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct VersionCodeCase {
    const char* core;
    const char* kit;
    const char* protocol;
    const char* code;
};

TEST(VersionCode, DotsGoAndTheThreeJoinWithDots) {
    const VersionCodeCase cases[] = {
        {"1.0.13", "2.1.10", "3.0.6", "1013.2110.306"},
        {"1.0.13", "", "", "1013.."},
        {"1..2", "10.0.0.1", "7", "12.10001.7"},
        {"...", "2.1.10", "3.0.6", ".2110.306"},
        // Each version is cut to 31 characters (its fixed buffer) before the dots go.
        {"1234567890.1234567890.1234567890.1234", "2", "3", "12345678901234567890123456789.2.3"},
    };
    for (const VersionCodeCase& c : cases) {
        char out[64] = {};
        EXPECT_EQ(getversioncode(c.core, c.kit, c.protocol, out, sizeof(out)), 0);
        EXPECT_STREQ(out, c.code) << c.core << " " << c.kit << " " << c.protocol;
    }
}

TEST(VersionCode, OutputIsCutToTheBuffer) {
    char out[8];
    getversioncode("1.0.13", "2.1.10", "3.0.6", out, sizeof(out));
    EXPECT_STREQ(out, "1013.21");
}

TEST(CoreVersion, Is1_0_13) {
    char out[32];
    EXPECT_EQ(getcoreversion(out, sizeof(out)), 0);
    EXPECT_STREQ(out, "1.0.13");
}

}  // namespace
