#include "core/NorixCore.h"

#include "FakeKit.h"

#include <gtest/gtest.h>

using nrx::fakekit::FakeKit;

namespace {

class NorixCoreTest : public ::testing::Test {
protected:
    void SetUp() override { FakeKit::reset(); }
};

TEST_F(NorixCoreTest, AnswersVersionsRightAfterConstruction) {
    NorixCore core("KEY", 1);
    QString coreVersion, kitVersion, zeltVersion;
    EXPECT_EQ(core.GetAppVersion(coreVersion, kitVersion, zeltVersion), 0);
    EXPECT_EQ(coreVersion, "1.0.13");
    EXPECT_EQ(kitVersion, "2.1.10");
    EXPECT_EQ(zeltVersion, "3.0.6");
    EXPECT_EQ(core.GetAppVersionCode(), "1013.2110.306");
}

}  // namespace
