// Paths, folders, files, unique names and file digests, on real files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FileBytes.h"
#include "compat/file.h"

namespace {

using PathFunction = int (*)(const char*, char*, size_t);

// One row runs one function on one text. The path functions share a signature, so the table can
// hold them as pointers; the function name serves only the failure messages.
struct PathCase {
    const char* function;
    PathFunction call;
    const char* src;
    const char* expected;
};

TEST(PathText, Table) {
    // Removing a prefix or suffix takes off a single slash, so "//a" becomes "/a" and "a//"
    // becomes "a/". A text with no slash goes through file_path unchanged.
    const PathCase cases[] = {
        {"path_format", path_format, "a\\b\\", "a/b/"},
        {"path_format", path_format, "a/b//", "a/b/"},
        {"path_format", path_format, "", ""},
        {"path_format", path_format, "/", ""},
        {"path_addPrefix", path_addPrefix, "a/b", "/a/b"},
        {"path_addPrefix", path_addPrefix, "/a", "/a"},
        {"path_addPrefix", path_addPrefix, "", "/"},
        {"path_addSuffix", path_addSuffix, "a/b", "a/b/"},
        {"path_addSuffix", path_addSuffix, "a/", "a/"},
        {"path_addSuffix", path_addSuffix, "", "/"},
        {"path_removePrefix", path_removePrefix, "//a", "/a"},
        {"path_removePrefix", path_removePrefix, "a", "a"},
        {"path_removeSuffix", path_removeSuffix, "a//", "a/"},
        {"path_removeSuffix", path_removeSuffix, "", ""},
        {"file_path", file_path, "/x/y/z.txt", "/x/y/"},
        {"file_path", file_path, "z.txt", "z.txt"},
        {"file_path", file_path, "c:\\d\\e.txt", "c:/d/"},
        {"file_name", file_name, "/x/y/", "y"},
        {"file_name", file_name, "/x/y/z.txt", "z.txt"},
        {"file_name", file_name, "z.txt", "z.txt"},
    };
    for (const auto& c : cases) {
        char out[64];
        // A function that wrote only its text and one terminator would leave 'x' bytes behind it,
        // which the loop below would find.
        std::memset(out, 'x', sizeof out);
        // This has to be an assertion: after a failure out may still be 64 'x' bytes with no
        // terminator, and the string comparison would read past its end.
        ASSERT_EQ(c.call(c.src, out, sizeof out), 0) << c.function << "(" << c.src << ")";
        EXPECT_STREQ(out, c.expected) << c.function << "(" << c.src << ")";
        // The rest of the buffer is zero-filled.
        for (size_t i = std::strlen(out); i < sizeof out; ++i) ASSERT_EQ(out[i], '\0');
    }
}

TEST(PathText, CutsToBufferAndRefusesNoBuffer) {
    char out[4];
    // The full result "/abcdef" needs 8 bytes and out has 4, so "/ab" and the terminator remain.
    // Cutting still returns 0, so a caller cannot learn of it from the result.
    EXPECT_EQ(path_addPrefix("abcdef", out, sizeof out), 0);
    EXPECT_STREQ(out, "/ab");
    EXPECT_EQ(path_format("abc", out, 0), -1);
    EXPECT_EQ(path_format(nullptr, out, sizeof out), -1);
    EXPECT_EQ(file_name("abc", nullptr, 4), -1);

    // Paths are worked on in 512-byte buffers: 600 characters come back as 511.
    std::string longPath(600, 'a');
    // Larger than 512 on purpose, so that the limit seen is the inner one and not the caller's.
    char wide[1024];
    ASSERT_EQ(path_format(longPath.c_str(), wide, sizeof wide), 0);
    EXPECT_EQ(std::strlen(wide), kPathBufferSize - 1);
}

// Gives each test a fresh folder of its own and removes it afterwards. The helpers take names
// relative to that folder.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "nrx_file_XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs a writable array. Copying by
        // iterators leaves out the terminator, which is why it is added by hand.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir = name.data();
    }
    // remove_all deletes a symbolic link itself and not its target, so the links and FIFOs that
    // tests leave here go without touching anything elsewhere.
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string Path(const std::string& name) const { return dir + "/" + name; }
    void Write(const std::string& name, const std::string& content) const {
        // The stream is a temporary that is flushed and closed at the end of the statement, so the
        // next call sees the full size. Content already in the file is replaced.
        std::ofstream(Path(name), std::ios::binary) << content;
    }
    std::string Read(const std::string& name) const { return nrx::test::ReadFileBytes(Path(name)); }
    bool Exists(const std::string& name) const {
        struct stat st;
        // lstat does not follow links, so a dangling link counts as existing.
        return lstat(Path(name).c_str(), &st) == 0;
    }

    std::string dir;
};

TEST_F(FileTest, ExaminesFilesAndFolders) {
    Write("f.bin", "12345");
    std::string file = Path("f.bin");

    EXPECT_EQ(isdir(dir.c_str()), 1);
    EXPECT_EQ(isdir(file.c_str()), 0);
    // A missing path gives 0 like a plain file does; isdir does not tell the two apart.
    EXPECT_EQ(isdir(Path("missing").c_str()), 0);
    EXPECT_EQ(file_access(file.c_str()), 0);
    EXPECT_EQ(folder_access(dir.c_str()), 0);
    EXPECT_EQ(file_access(Path("missing").c_str()), -1);

    uint64_t size = 99;
    EXPECT_EQ(file_size(file.c_str(), &size), 0);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(file_size(Path("missing").c_str(), &size), -1);
    // The failed call has overwritten the 5 from the call before, so a caller that ignores the -1
    // reads 0 and not an old size.
    EXPECT_EQ(size, 0u);

    // Set explicitly because the mode of a newly written file depends on the umask of whoever runs
    // the test.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    int mode = 0;
    EXPECT_EQ(file_mode(file.c_str(), &mode), 0);
    // The mode comes back with the file type bits in it, so callers must mask it to compare
    // permissions alone.
    EXPECT_EQ(mode, S_IFREG | 0640);
    EXPECT_EQ(file_mode(Path("missing").c_str(), &mode), -1);

    // The first entry is the access time, the second the modification time. They differ so that
    // returning the wrong one fails, and the half second shows that only whole seconds are
    // reported.
    struct timeval times[2] = {{1700000000, 0}, {1709647629, 500000}};
    ASSERT_EQ(utimes(file.c_str(), times), 0);
    time_t written = 0;
    EXPECT_EQ(file_lasttime_write(file.c_str(), &written), 0);
    EXPECT_EQ(written, 1709647629);
    EXPECT_EQ(file_lasttime_write(Path("missing").c_str(), &written), -1);
}

TEST_F(FileTest, TouchCreatesEmptyFileOnceWithMode) {
    std::string file = Path("t.txt");
    // The umask belongs to the whole process, so it is fixed for this one call and put back before
    // any check can leave the test.
    mode_t mask = umask(022);
    EXPECT_EQ(file_touch(file.c_str(), 0664), 0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // The requested mode passes through the umask: 0664 without the bits of 022 is 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // An existing file is left as it is.
    Write("t.txt", "kept");
    EXPECT_EQ(file_touch(file.c_str(), 0600), 0);
    uint64_t size = 0;
    file_size(file.c_str(), &size);
    // "kept" is 4 bytes long; a touch that truncated the file would give 0.
    EXPECT_EQ(size, 4u);

    // Unlike folder_touch, file_touch does not make the folders above the file.
    EXPECT_EQ(file_touch(Path("no/such/folder/x").c_str(), 0644), -1);
}

TEST_F(FileTest, FolderTouchMakesEveryMissingFolder) {
    // Absolute, with and without a trailing "/".
    EXPECT_EQ(folder_touch(Path("p/q/r").c_str(), 0755), 0);
    EXPECT_EQ(isdir(Path("p/q/r").c_str()), 1);
    EXPECT_EQ(folder_touch(Path("p/q/s/").c_str(), 0755), 0);
    EXPECT_EQ(isdir(Path("p/q/s").c_str()), 1);
    // A folder that already exists counts as success, so the call can be repeated.
    EXPECT_EQ(folder_touch(Path("p/q/r").c_str(), 0755), 0);

    // Relative to the current folder.
    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // The result is kept and checked later, so that the process is back in its former folder
    // before anything else uses a relative path.
    int relative = folder_touch("a/b/c", 0755);
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(relative, 0);
    EXPECT_EQ(isdir(Path("a").c_str()), 1);
    EXPECT_EQ(isdir(Path("a/b").c_str()), 1);
    EXPECT_EQ(isdir(Path("a/b/c").c_str()), 1);

    // A file in the way, and a path too long for a path buffer.
    Write("plain", "");
    EXPECT_EQ(folder_touch(Path("plain/sub").c_str(), 0755), -1);
    std::string deep = dir;
    while (deep.size() < kPathBufferSize) deep += "/abcdefgh";
    EXPECT_EQ(folder_touch(deep.c_str(), 0755), -1);
    // The path is refused before any folder is made. Working on a cut path would have left this
    // first folder behind.
    EXPECT_EQ(isdir((dir + "/abcdefgh").c_str()), 0);
}

TEST_F(FileTest, UniqueNameCountsBeforeTheExtensionOfTheName) {
    ASSERT_EQ(folder_touch(Path("a.b").c_str(), 0755), 0);
    // With r.pdf and r(1).pdf both taken the count must reach 2. The dot in the folder a.b must
    // not be taken for an extension, the leading dot of .hidden does not start one, and only the
    // last part of x.tar.gz is one.
    for (const char* taken : {"r.pdf", "r(1).pdf", "a.b/c", ".hidden", "x.tar.gz", "noext"}) {
        Write(taken, "");
    }
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"free.pdf", "free.pdf"},  {"r.pdf", "r(2).pdf"},       {"a.b/c", "a.b/c(1)"},
        {".hidden", ".hidden(1)"}, {"x.tar.gz", "x.tar(1).gz"}, {"noext", "noext(1)"},
    };
    for (const auto& c : cases) {
        char out[kPathBufferSize];
        ASSERT_EQ(file_uniqueName(Path(c.path).c_str(), out, sizeof out), 0) << c.path;
        EXPECT_EQ(std::string(out), Path(c.expected)) << c.path;
    }
}

TEST_F(FileTest, UniqueNameFailsWhenTheNameCannotFit) {
    Write("r.pdf", "");
    std::string taken = Path("r.pdf");
    // Room for the name itself but not for "(1)": a cut name would repeat for ever.
    char out[kPathBufferSize];
    // "r(1).pdf" is 3 characters longer than "r.pdf" and needs a terminator as well, so this is
    // one byte short and room + 1 fits exactly.
    size_t room = taken.size() + 3;
    EXPECT_EQ(file_uniqueName(taken.c_str(), out, room), -1);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(file_uniqueName(taken.c_str(), out, room + 1), 0);
    EXPECT_EQ(std::string(out), Path("r(1).pdf"));

    // A path that does not fit is not cut into another name.
    EXPECT_EQ(file_uniqueName(Path("free.pdf").c_str(), out, 8), -1);
    EXPECT_EQ(out[0], '\0');
}

// A new file takes the first free name; whatever stands at a name (a file, a link, even a
// dangling one, a FIFO, a folder) is never opened, followed or replaced.
TEST_F(FileTest, CreateUniqueMakesANewFileUnderAFreeName) {
    Write("r.pdf", "mine");
    // A check that followed the link would find nothing and call the name free, and creating
    // through it would make the file "nowhere".
    ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("r(1).pdf").c_str()), 0);
    // Opening a FIFO can block until the other end is opened, so a call that tried it could hang
    // here.
    ASSERT_EQ(mkfifo(Path("r(2).pdf").c_str(), 0600), 0);
    ASSERT_EQ(folder_touch(Path("r(3).pdf").c_str(), 0755), 0);
    char out[kPathBufferSize];
    // The descriptor is the caller's to close, and out receives the name that was really taken.
    const int fd = file_createUnique(Path("r.pdf").c_str(), 0600, out, sizeof out);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::string(out), Path("r(4).pdf"));
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    close(fd);
    EXPECT_EQ(Read("r.pdf"), "mine");
    EXPECT_FALSE(Exists("nowhere"));
    // A missing folder has to end the search with an error; trying further numbers could not help.
    EXPECT_EQ(file_createUnique(Path("no/such/folder/x").c_str(), 0600, out, sizeof out), -1);
    EXPECT_EQ(out[0], '\0');
}

// Files moved to one name by several threads at once each land under a name of their own:
// none replaces another, or what stood there first.
TEST_F(FileTest, MovesToATakenNameNeverReplace) {
    Write("r.pdf", "mine");
    // Eight threads with 25 files each make 200 moves to r.pdf, which is taken, so they should
    // fill r(1).pdf to r(200).pdf.
    constexpr int kMovers = 8;
    constexpr int kEach = 25;
    std::vector<std::thread> movers;
    for (int m = 0; m < kMovers; ++m) {
        movers.emplace_back([this, m] {
            for (int i = 0; i < kEach; ++i) {
                const std::string name = "from-" + std::to_string(m) + "-" + std::to_string(i);
                // Each file contains its own name, so contents differ and the set below can count
                // distinct files.
                Write(name, name);
                char out[kPathBufferSize];
                EXPECT_EQ(
                    file_moveUnique(Path(name).c_str(), Path("r.pdf").c_str(), out, sizeof out), 0);
                EXPECT_FALSE(Exists(name));
            }
        });
    }
    for (std::thread& mover : movers) mover.join();
    EXPECT_EQ(Read("r.pdf"), "mine");
    std::set<std::string> landed;
    for (int n = 1; n <= kMovers * kEach; ++n)
        landed.insert(Read("r(" + std::to_string(n) + ").pdf"));
    EXPECT_EQ(landed.size(), static_cast<size_t>(kMovers * kEach)) << "every file, once";
    // A file at number 201 would mean that a lower number had been skipped.
    EXPECT_FALSE(Exists("r(" + std::to_string(kMovers * kEach + 1) + ").pdf"));
    EXPECT_EQ(file_moveFree(Path("gone").c_str(), Path("x").c_str()), -1);
}

TEST_F(FileTest, DigestsKnownAnswers) {
    Write("empty", "");
    Write("abc", "abc");
    // This is exactly 15625 blocks of 64 bytes, the block size of both digests, so the padding
    // needs a block of its own. The short inputs fit into one block with theirs.
    Write("million", std::string(1000000, 'a'));
    struct Case {
        const char* name;
        const char* md5;
        const char* sha1;
    } cases[] = {
        {"empty", "D41D8CD98F00B204E9800998ECF8427E", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"million", "7707D6AE4E027C70EEA2A935C2296F21", "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    };
    for (const auto& c : cases) {
        char out[128];
        ASSERT_EQ(file_md5(Path(c.name).c_str(), out, sizeof out), 0);
        EXPECT_STREQ(out, c.md5) << c.name;
        ASSERT_EQ(file_sha1(Path(c.name).c_str(), out, sizeof out), 0);
        EXPECT_STREQ(out, c.sha1) << c.name;
    }

    // Nine bytes hold eight digits and the terminator. As with the path functions, a cut result
    // still returns 0.
    char small[9];
    EXPECT_EQ(file_md5(Path("abc").c_str(), small, sizeof small), 0);
    EXPECT_STREQ(small, "90015098");
    // Filled beforehand to show that a failure empties the buffer, so an old digest cannot be
    // taken for the missing file's.
    char out[128] = "stale";
    EXPECT_EQ(file_md5(Path("missing").c_str(), out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(file_sha1(Path("missing").c_str(), out, sizeof out), -1);
    // A folder opens but cannot be read: no digest of nothing.
    EXPECT_EQ(file_sha1(dir.c_str(), out, sizeof out), -1);
}

}  // namespace
