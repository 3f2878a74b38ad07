/*
 * Checks the container format that joins several files into one, byte for byte and in both
 * versions. A container is a header of entries, each closed by a bar with its fields closed by
 * stars, then a question mark and the members' data end to end. The tests pack small files or
 * write containers by hand, unpack them into an empty folder, and look at the return code together
 * with what is left on disk. They share one temporary tree per test: sources in "s", results in
 * "d", containers beside them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "compress/file_compress.h"

namespace fs = std::filesystem;
using Norix::MiniFile_t;
using nrx::test::ReadFileBytes;
using nrx::test::WriteFileBytes;

namespace {

struct AppendTest : ::testing::Test {
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it must be writable and not a pointer
        // to a literal.
        char pattern[] = "/tmp/append_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::create_directories(dir / "s");
        fs::create_directories(dir / "d");
        // The tests write these lengths, 3 and 2, into their member lists, so changing the
        // contents means changing the sizes there too.
        WriteFileBytes(dir / "s" / "a.txt", "abc");
        WriteFileBytes(dir / "s" / "b.txt", "hi");
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string D() const { return (dir / "d").string() + "/"; }
    // Each call with the default name overwrites the same file, so a path from an earlier call
    // then leads to the new bytes. Pass another name to keep two containers.
    fs::path Container(const std::string& bytes, const std::string& name = "c.app") {
        WriteFileBytes(dir / name, bytes);
        return dir / name;
    }
    bool DEmpty() const { return fs::is_empty(dir / "d"); }
    fs::path dir;
};

}  // namespace

TEST_F(AppendTest, Version2BytesAndUnpacking) {
    std::vector<MiniFile_t> members = {{(dir / "s/a.txt").string(), "/a.txt", 3},
                                       {(dir / "s/b.txt").string(), "/x/b.txt", 2}};
    fs::path c = dir / "v2.app";
    ASSERT_EQ(Norix::ToAppend_V2(members, c.string()), 0);
    // Version 2 stores the target name and the size. The data has no separators: the sizes 3 and 2
    // alone cut "abchi" into "abc" and "hi".
    EXPECT_EQ(ReadFileBytes(c), "/a.txt*3*|/x/b.txt*2*|?abchi");
    ASSERT_EQ(Norix::UnAppend_V2(c.string(), D()), Norix::APPEND_OK);
    EXPECT_EQ(ReadFileBytes(dir / "d/a.txt"), "abc");
    EXPECT_EQ(ReadFileBytes(dir / "d/x/b.txt"), "hi");
    EXPECT_EQ(ReadFileBytes(c), "/a.txt*3*|/x/b.txt*2*|?abchi") << "the container is never changed";
}

TEST_F(AppendTest, Version1BytesAndUnpacking) {
    std::string a = (dir / "s/a.txt").string(), b = (dir / "s/b.txt").string();
    std::vector<MiniFile_t> members = {{a, "", 3}, {b, "x/", 2}};
    fs::path c = dir / "v1.app";
    ASSERT_EQ(Norix::ToAppend(members, c.string()), 0);
    // Version 1 has three fields: the source path, the target folder and the size. An empty folder
    // leaves two stars in a row. Unpacking joins the folder with the last part of the source path,
    // so the second member becomes "x/b.txt".
    EXPECT_EQ(ReadFileBytes(c), a + "**3*|" + b + "*x/*2*|?abchi");
    ASSERT_EQ(Norix::UnAppend(c.string(), D()), Norix::APPEND_OK);
    EXPECT_EQ(ReadFileBytes(dir / "d/a.txt"), "abc");
    EXPECT_EQ(ReadFileBytes(dir / "d/x/b.txt"), "hi");
    // A second writer call onto the same container would corrupt it: refused.
    EXPECT_EQ(Norix::ToAppend(members, c.string()), -1);
}

TEST(AppendFields, SplitAtBarsAndStars) {
    struct {
        const char* header;
        std::vector<std::string> fields;
    } cases[] = {
        {"/a*3*|/b*2*|", {"/a", "3", "/b", "2"}},
        {"/a*3*|/b*2*", {"/a", "3"}},     // last entry without its bar is lost
        {"/a*3*", {}},                    // no bar at all
        {"/a*3*junk|tail", {"/a", "3"}},  // text after an entry's last star is ignored
        {"|*|", {""}},
        {"", {}},
    };
    // In "|*|" the first entry is empty and has no star, so it adds nothing; the second has an
    // empty text before its star and adds one empty field.
    for (const auto& c : cases) EXPECT_EQ(Norix::ParseAppendFields(c.header), c.fields) << c.header;
}

TEST_F(AppendTest, FewFieldsAndEmptyMembers) {
    // Both containers have the question mark, so they are readable, but neither holds a whole
    // entry: two fields where version 1 needs three, and no bar at all in version 2. That counts
    // as success with nothing to unpack.
    EXPECT_EQ(Norix::UnAppend(Container("/s/a.txt*x*|?abc").string(), D()), Norix::APPEND_OK);
    EXPECT_EQ(Norix::UnAppend_V2(Container("/a*3*?abc").string(), D()), Norix::APPEND_OK);
    EXPECT_TRUE(DEmpty());
    // A member of size 0 needs no data after the header and still has to appear as an empty file.
    EXPECT_EQ(Norix::UnAppend_V2(Container("/e*0*|?").string(), D()), Norix::APPEND_OK);
    EXPECT_EQ(fs::file_size(dir / "d/e"), 0u);
}

TEST_F(AppendTest, HostileContainersAreRefusedBeforeAnythingIsWritten) {
    struct {
        const char* what;
        int version;
        // A std::string can hold the NUL case, but only with its length given: 6 bytes of entry,
        // the NUL, the question mark and 3 of data make 11. From the literal alone it would end at
        // the NUL.
        std::string bytes;
    } cases[] = {
        {"empty", 2, ""},
        {"no end of header", 2, "/a*3*|abc"},
        {"nul in header", 2, std::string("/a*3*|\0?abc", 11)},
        {"traversal v2", 2, "/ok*1*|/../x*1*|?ab"},
        {"traversal v2 deep", 2, "/a/../../x*1*|?a"},
        {"no leading slash v2", 2, "x*1*|?a"},
        {"negative size", 2, "/a*-1*|?a"},
        {"size not a number", 2, "/a*1e3*|?a"},
        {"size of 2 GiB", 2, "/a*2147483648*|?a"},
        {"sizes beyond the data", 2, "/a*2*|/b*2*|?abc"},
        {"traversal v1 name", 1, "/s/a*../*1*|?a"},
        {"traversal v1 path", 1, "/s/..*x/*1*|?a"},
        {"v1 path without slash", 1, "a.txt*x/*1*|?a"},
        {"v1 sizes beyond the data", 1, "/s/a**5*|?abc"},
        {"empty v1", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path p = Container(c.bytes);
        int rc =
            c.version == 1 ? Norix::UnAppend(p.string(), D()) : Norix::UnAppend_V2(p.string(), D());
        EXPECT_EQ(rc, Norix::APPEND_UNREADABLE);
        // In the "/ok" case the first member is valid and only the second climbs out, so an empty
        // folder shows that all entries are checked before the first is written.
        EXPECT_TRUE(DEmpty());
    }
    EXPECT_EQ(Norix::UnAppend_V2((dir / "missing").string(), D()), Norix::APPEND_UNREADABLE);
    // From "d", both "/../x" and "/a/../../x" lead to this path, outside the destination.
    EXPECT_FALSE(fs::exists(dir / "x"));
}

// Whatever stands at a member's name (the user's file, a link, a dangling link, a FIFO, a
// folder) stays as it was, in both versions: the member takes the free "(n)" name, and the
// unpacking neither follows the link nor waits for a reader of the FIFO.
TEST_F(AppendTest, ATakenNameIsLeftAloneAndTheMemberTakesTheFreeName) {
    const fs::path taken = dir / "d" / "a.txt";
    const struct {
        const char* what;
        std::function<void()> make;
        fs::file_type type;
    } cases[] = {
        {"the user's file", [&] { WriteFileBytes(taken, "mine"); }, fs::file_type::regular},
        {"link", [&] { fs::create_symlink(dir / "outside", taken); }, fs::file_type::symlink},
        {"dangling link", [&] { fs::create_symlink(dir / "nowhere", taken); },
         fs::file_type::symlink},
        {"fifo", [&] { ASSERT_EQ(mkfifo(taken.c_str(), 0600), 0); }, fs::file_type::fifo},
        {"folder", [&] { fs::create_directory(taken); }, fs::file_type::directory},
    };
    const std::string s = (dir / "s").string();
    for (const auto& c : cases) {
        for (int version : {1, 2}) {
            SCOPED_TRACE(std::string(c.what) + ", version " + std::to_string(version));
            // Written anew each round, so a member that went through the link would show as "hi"
            // in place of "keep".
            WriteFileBytes(dir / "outside", "keep");
            c.make();
            const fs::path p = Container(version == 1 ? s + "/a.txt**2*|?hi" : "/a.txt*2*|?hi");
            // Runs on its own thread because opening a FIFO for writing can block until a reader
            // comes; the test can then report that instead of hanging.
            auto unpack = std::async(std::launch::async, [&] {
                return version == 1 ? Norix::UnAppend(p.string(), D())
                                    : Norix::UnAppend_V2(p.string(), D());
            });
            // The future's destructor waits for the task, so leaving through FAIL would hang as
            // well. Opening the FIFO for reading, without blocking, lets a stuck writer go on
            // first.
            if (unpack.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                ::close(::open(taken.c_str(), O_RDONLY | O_NONBLOCK));
                FAIL() << "the unpacking blocked";
            }
            EXPECT_EQ(unpack.get(), Norix::APPEND_OK);
            // symlink_status describes the link itself, so a link replaced by a regular file would
            // be noticed.
            EXPECT_EQ(fs::symlink_status(taken).type(), c.type);
            if (c.type == fs::file_type::regular) {
                EXPECT_EQ(ReadFileBytes(taken), "mine");
            }
            EXPECT_EQ(ReadFileBytes(dir / "d" / "a(1).txt"), "hi");
            EXPECT_EQ(ReadFileBytes(dir / "outside"), "keep");
            // Clears the taken name and "a(1).txt" for the next round; with the latter left
            // behind, the member would not get the number 1 again. remove_all deletes a link
            // without touching its target.
            fs::remove_all(dir / "d");
            fs::create_directory(dir / "d");
        }
    }
}

// A member that cannot be made (a name longer than the file system takes) or a stop part-way
// ends the unpacking without the members, nor the folders, made before: a later one starts
// over.
TEST_F(AppendTest, AnUnpackingThatDoesNotFinishTakesItsMembersAway) {
    // The first member can be made and the second cannot, so the failure comes when there is
    // already something to take away.
    const fs::path unmakeable =
        Container("/a.txt*3*|/x/" + std::string(300, 'n') + "*2*|?abchi", "long.app");
    EXPECT_EQ(Norix::UnAppend_V2(unmakeable.string(), D()), Norix::APPEND_CREATE_FAILED);
    EXPECT_TRUE(DEmpty());
    const fs::path p = Container("/a.txt*3*|/x/b.txt*2*|?abchi");
    int checks = 0;
    // The callback answers false twice and true from the third call on, which stops the unpacking
    // part-way.
    EXPECT_EQ(Norix::UnAppend_V2(p.string(), D(), [&] { return ++checks > 2; }),
              Norix::APPEND_STOPPED);
    EXPECT_TRUE(DEmpty());
    ASSERT_EQ(Norix::UnAppend_V2(p.string(), D()), Norix::APPEND_OK);
    // Finding the data under "a.txt" and not "a(1).txt" shows that the stopped attempt left the
    // name free.
    EXPECT_EQ(ReadFileBytes(dir / "d" / "a.txt"), "abc");
    EXPECT_EQ(ReadFileBytes(dir / "d" / "x" / "b.txt"), "hi");
}

TEST_F(AppendTest, WritersRefuseWhatTheFormatCannotCarry) {
    std::string a = (dir / "s/a.txt").string();
    // The star, bar and question mark are the header's own separators, so a name containing one
    // could not be read back. The size must match too, since it decides where the next member's
    // data begins.
    struct {
        const char* what;
        MiniFile_t member;
    } cases[] = {
        {"star in name", {a, "/a*b", 3}},
        {"bar in name", {a, "/a|b", 3}},
        {"question mark in name", {a, "/a?", 3}},
        {"size differs from the file", {a, "/a", 4}},
        {"missing source", {(dir / "nope").string(), "/n", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the container of the case before rules out an existing file as the cause of the
        // -1.
        fs::remove(dir / "w.app");
        EXPECT_EQ(Norix::ToAppend_V2({c.member}, (dir / "w.app").string()), -1);
    }
    // Version 1 writes the source path itself into the header, so here the star stands in that
    // field.
    EXPECT_EQ(Norix::ToAppend({{"/s/a*", "", 3}}, (dir / "w1.app").string()), -1);
}
