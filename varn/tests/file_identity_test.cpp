/*
 * Tests that an identity taken from a path stops matching once the file there changes, and that
 * only a regular file reached without a link gets a known one. The first test runs a table of
 * changes: each round makes a file with fixed times, records its identity, checks that it still
 * opens, applies one change, then expects a different identity and a refused open. The second
 * tries each kind of path once.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "FileBytes.h"
#include "TempDir.h"
#include "file_identity.h"

using nrx::test::TempDir;
using nrx::test::WriteFileBytes;

namespace {

struct Change {
    const char* name;
    // Returns void because gtest's ASSERT macros need it; a failed one leaves only this function,
    // not the calling test.
    std::function<void(const std::string& path, const std::string& folder)> apply;
};

void SetTimes(const std::string& path, long seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

// Every way a source can change between two reads makes the old identity refuse the path.
TEST(FileIdentity, AnyChangeOfTheFileRefusesTheOldIdentity) {
    const Change changes[] = {
        {"renamed over by a file of the same size",
         [](const std::string& path, const std::string& folder) {
             // Both files hold 4096 bytes, so size alone cannot reveal the swap.
             WriteFileBytes(folder + "/other", std::string(4096, 'b'));
             ASSERT_EQ(std::rename((folder + "/other").c_str(), path.c_str()), 0);
         }},
        {"rewritten in place",
         [](const std::string& path, const std::string&) {
             WriteFileBytes(path, std::string(4096, 'c'));
         }},
        {"truncated", [](const std::string& path,
                         const std::string&) { ASSERT_EQ(truncate(path.c_str(), 100), 0); }},
        {"extended", [](const std::string& path,
                        const std::string&) { ASSERT_EQ(truncate(path.c_str(), 8192), 0); }},
        {"only touched, one nanosecond later",
         [](const std::string& path, const std::string&) { SetTimes(path, 1000000000, 1); }},
        {"a link in its place",
         [](const std::string& path, const std::string& folder) {
             // The link leads to the original file, its bytes and modification time unchanged, so
             // a check that followed links could accept it.
             const std::string moved = folder + "/moved";
             ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
             ASSERT_EQ(symlink(moved.c_str(), path.c_str()), 0);
         }},
        {"a FIFO in its place",
         [](const std::string& path, const std::string&) {
             // mkfifo fails with EEXIST on a taken name, so the file goes first.
             ASSERT_EQ(unlink(path.c_str()), 0);
             ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        TempDir folder;
        const std::string path = folder.path() + "/source";
        WriteFileBytes(path, std::string(4096, 'a'));
        // Must follow the write, which would reset the times. The touch case then differs by just
        // 1 ns: 1000000000 s + 0 against + 1.
        SetTimes(path, 1000000000, 0);
        const varn::FileIdentity before = varn::IdentifyFile(path.c_str());
        ASSERT_TRUE(before.known);
        EXPECT_EQ(before.size, 4096u);

        // Without this control, an OpenSameFile that refused everything would pass the checks
        // below.
        const int same = varn::OpenSameFile(path.c_str(), before);
        EXPECT_GE(same, 0);
        if (same >= 0) close(same);

        change.apply(path, folder.path());
        EXPECT_NE(varn::IdentifyFile(path.c_str()), before);
        const int fd = varn::OpenSameFile(path.c_str(), before);  // a FIFO must not block here
        EXPECT_EQ(fd, -1);
        if (fd >= 0) close(fd);
    }
}

TEST(FileIdentity, OnlyARegularFileNamedWithoutALinkIsKnown) {
    TempDir folder;
    const std::string file = folder.path() + "/file";
    WriteFileBytes(file, "x");
    ASSERT_EQ(symlink(file.c_str(), (folder.path() + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((folder.path() + "/fifo").c_str(), 0600), 0);

    EXPECT_TRUE(varn::IdentifyFile(file.c_str()).known);
    // The link's target was just accepted, so the refusal comes from the link itself.
    EXPECT_FALSE(varn::IdentifyFile((folder.path() + "/link").c_str()).known);
    EXPECT_FALSE(varn::IdentifyFile((folder.path() + "/fifo").c_str()).known);
    EXPECT_FALSE(varn::IdentifyFile(folder.path().c_str()).known);
    EXPECT_FALSE(varn::IdentifyFile((folder.path() + "/missing").c_str()).known);
    // An identity not taken from any file opens nothing, even at an acceptable path.
    EXPECT_EQ(varn::OpenSameFile(file.c_str(), varn::FileIdentity{}), -1);
}
