#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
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
        char pattern[] = "/tmp/append_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::create_directories(dir / "s");
        fs::create_directories(dir / "d");
        WriteFileBytes(dir / "s" / "a.txt", "abc");
        WriteFileBytes(dir / "s" / "b.txt", "hi");
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string D() const { return (dir / "d").string() + "/"; }
    fs::path Container(const std::string& bytes) {
        WriteFileBytes(dir / "c.app", bytes);
        return dir / "c.app";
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
    for (const auto& c : cases) EXPECT_EQ(Norix::ParseAppendFields(c.header), c.fields) << c.header;
}

TEST_F(AppendTest, FewFieldsAndEmptyMembers) {
    EXPECT_EQ(Norix::UnAppend(Container("/s/a.txt*x*|?abc").string(), D()), Norix::APPEND_OK);
    EXPECT_EQ(Norix::UnAppend_V2(Container("/a*3*?abc").string(), D()), Norix::APPEND_OK);
    EXPECT_TRUE(DEmpty());
    EXPECT_EQ(Norix::UnAppend_V2(Container("/e*0*|?").string(), D()), Norix::APPEND_OK);
    EXPECT_EQ(fs::file_size(dir / "d/e"), 0u);
}

TEST_F(AppendTest, HostileContainersAreRefusedBeforeAnythingIsWritten) {
    struct {
        const char* what;
        int version;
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
        EXPECT_TRUE(DEmpty());
    }
    EXPECT_EQ(Norix::UnAppend_V2((dir / "missing").string(), D()), Norix::APPEND_UNREADABLE);
    EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST_F(AppendTest, MemberNeverWrittenThroughALink) {
    WriteFileBytes(dir / "outside", "keep");
    fs::create_symlink(dir / "outside", dir / "d" / "a");
    EXPECT_EQ(Norix::UnAppend_V2(Container("/a*2*|?hi").string(), D()),
              Norix::APPEND_CREATE_FAILED);
    EXPECT_EQ(ReadFileBytes(dir / "outside"), "keep");
}

TEST_F(AppendTest, WritersRefuseWhatTheFormatCannotCarry) {
    std::string a = (dir / "s/a.txt").string();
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
        fs::remove(dir / "w.app");
        EXPECT_EQ(Norix::ToAppend_V2({c.member}, (dir / "w.app").string()), -1);
    }
    EXPECT_EQ(Norix::ToAppend({{"/s/a*", "", 3}}, (dir / "w1.app").string()), -1);
}
