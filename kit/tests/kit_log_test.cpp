// The kit's log file: opened only where a regular file stands (or nothing does), never
// waiting on what stands there instead, which it leaves as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "FileBytes.h"
#include "PathOccupant.h"
#include "TempDir.h"
#include "base/KitLog.h"

namespace {

using namespace Norix;

TEST(KitLog, LinesGoToTheNamedFile) {
    nrx::test::TempDir folder;
    const std::string path = folder.path() + "/kit.log";
    LogSetFileName(path);
    LogWrite(LOG_ERROR, "src/a/Unit.cpp", 12, "Caller", "first %d", 1);
    LogWrite(LOG_INFO, "Unit.cpp", 13, "Caller", "second\n");
    LogCloseFile();
    const std::string text = nrx::test::ReadFileBytes(path);
    EXPECT_NE(text.find("] [Unit.cpp:12,Caller] first 1\n["), std::string::npos) << text;
    EXPECT_NE(text.find("] [Unit.cpp:13,Caller] second\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[ERROR] [", 0), 0u) << text;
}

// Lines go on (to standard output) at once; a later name that holds a regular file is used.
TEST(KitLog, ANameThatHoldsNoRegularFileIsRefusedWithoutAWait) {
    for (const nrx::test::OccupantCase& occupant : nrx::test::AllOccupants()) {
        SCOPED_TRACE(occupant.name);
        nrx::test::TempDir folder;
        const std::string path = folder.path() + "/kit.log";
        ASSERT_TRUE(nrx::test::PlaceOccupant(path, occupant.what));
        {
            nrx::test::FifoRescue rescue({path, path + ".fifo"}, std::chrono::seconds(10));
            LogSetFileName(path);
            LogWrite(LOG_ERROR, "Unit.cpp", 1, "Caller", "refused");
            LogWrite(LOG_ERROR, "Unit.cpp", 2, "Caller", "refused again");
            EXPECT_FALSE(rescue.rescued());
        }
        EXPECT_TRUE(nrx::test::IsOccupant(path, occupant.what));

        const std::string sound = folder.path() + "/sound.log";
        LogSetFileName(sound);
        LogWrite(LOG_ERROR, "Unit.cpp", 3, "Caller", "kept");
        LogCloseFile();
        EXPECT_NE(nrx::test::ReadFileBytes(sound).find("kept\n"), std::string::npos);
    }
}

// A user's file linked in at the log's name keeps its bytes.
TEST(KitLog, AFileWithAnotherNameTooIsRefused) {
    nrx::test::TempDir folder;
    const std::string own = folder.path() + "/users-file";
    ASSERT_TRUE(nrx::test::WriteFileBytes(own, "the user's\n"));
    const std::string path = folder.path() + "/kit.log";
    ASSERT_EQ(link(own.c_str(), path.c_str()), 0);
    LogSetFileName(path);
    LogWrite(LOG_ERROR, "Unit.cpp", 1, "Caller", "refused");
    LogCloseFile();
    EXPECT_EQ(nrx::test::ReadFileBytes(own), "the user's\n");
}

}  // namespace
