#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "file_identity.h"
#include "member_file.h"
#include "mfile.h"
#include "mfile_format.h"

namespace fs = std::filesystem;
using nrx::test::ReadFileBytes;
using nrx::test::WriteFileBytes;

namespace {

// A text an entry points to, kept as long as the test program runs.
const char* Kept(const std::string& text) {
    static std::list<std::string> kept;
    kept.push_back(text);
    return kept.back().c_str();
}

// An entry for the member file at source as it is now, recorded with size bytes.
MergedFileEntry Entry(const fs::path& source, const std::string& inside, int64_t size, int mode) {
    MergedFileEntry e{};
    e.file_abs = Kept(source.string());
    e.file_path = Kept(inside);
    varn::SetEntryIdentity(e, varn::IdentifyFile(source.c_str()));
    e.size = size;
    e.mode = mode;
    return e;
}

struct MfileTest : ::testing::Test {
    void SetUp() override {
        char pattern[] = "/tmp/mfile_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::create_directories(dir / "src");
        fs::create_directories(dir / "out");
        mfile_unzip_init();
        ::umask(022);  // folders are made 0755 under the usual mask
    }
    void TearDown() override { fs::remove_all(dir); }

    // Makes a stream file from raw bytes and answers its path.
    fs::path StreamFile(const std::string& bytes) {
        fs::path p = dir / "stream.norix";
        WriteFileBytes(p, bytes);
        return p;
    }
    int Unzip(const fs::path& stream, MfileFreeName freeName = &FirstFreeName) {
        return mfile_unzip(stream.c_str(), fs::file_size(stream), (dir / "out").c_str(), freeName);
    }
    // "path(1)", as the kit's free name of a path without extension.
    static int FirstFreeName(const char* path, char* out, size_t length) {
        return std::snprintf(out, length, "%s(1)", path) < static_cast<int>(length) ? 0 : -1;
    }
    bool OutEmpty() { return fs::is_empty(dir / "out"); }

    fs::path dir;
};

std::string Header(const std::vector<varn::MergedMember>& members) {
    std::string h;
    EXPECT_TRUE(varn::EncodeMergedHeader(members, &h));
    return h;
}

}  // namespace

TEST(MergedFormat, GoldenHeader) {
    std::string h = Header({{"a.txt", 3, 0644}, {"x/b", 2, 0600}});
    const unsigned char expected[] = {
        'N', 'R', 'X', 'M', 'R', 'G', '0', '1', 0, 0, 0, 2,  // magic, count
        0,   5,   'a', '.', 't', 'x', 't', 0,   0, 0, 0, 0, 0, 0, 3, 0, 0,    1, 0xa4,  // a.txt
        0,   3,   'x', '/', 'b', 0,   0,   0,   0, 0, 0, 0, 2, 0, 0, 1, 0x80,           // x/b
    };
    ASSERT_EQ(h.size(), sizeof expected);
    EXPECT_EQ(0, std::memcmp(h.data(), expected, sizeof expected));
    // What a sending stream reserves for its header: two members, 5 + 3 bytes of paths.
    EXPECT_EQ(varn::MergedHeaderSize(2, 8), sizeof expected);
}

TEST(MergedFormat, PathSafety) {
    struct {
        const char* path;
        bool safe;
    } cases[] = {{"a", true},     {"a/b/c.txt", true}, {"..a/b..", true}, {"", false},
                 {"/abs", false}, {"../x", false},     {"a/../b", false}, {"a/..", false},
                 {"a//b", false}, {"a/./b", false},    {".", false},      {"a/", false}};
    for (const auto& c : cases) EXPECT_EQ(varn::MergedPathIsSafe(c.path), c.safe) << c.path;
    EXPECT_FALSE(varn::MergedPathIsSafe(std::string(512, 'a')));
    std::string h;
    EXPECT_FALSE(varn::EncodeMergedHeader({{"../escape", 1, 0644}}, &h));
}

TEST_F(MfileTest, SendStreamReceiveStreamAndUnzipRoundTrip) {
    std::mt19937 rng(42);
    struct Member {
        std::string inside;
        size_t size;
        int mode;
    } members[] = {{"one.bin", 70000, 0644},
                   {"empty", 0, 0600},
                   {"deep/er/three.txt", 5, 0755},
                   {"four", 300000, 04755}};
    std::vector<MergedFileEntry> entries;
    std::string expectedData;
    for (size_t i = 0; i < std::size(members); ++i) {
        std::string bytes(members[i].size, '\0');
        for (auto& ch : bytes) ch = static_cast<char>(rng());
        fs::path src = dir / "src" / std::to_string(i);
        WriteFileBytes(src, bytes);
        entries.push_back(Entry(src, members[i].inside, members[i].size, members[i].mode));
        expectedData += bytes;
    }
    int64_t size = mfile_get_size(entries.data(), static_cast<int>(entries.size()));
    ASSERT_GT(size, static_cast<int64_t>(expectedData.size()));

    MergedFileDesc send;
    std::memset(&send, 0, sizeof send);
    send.kind = MFILE_KIND_SEND;
    send.count = static_cast<int32_t>(entries.size());
    send.entries = entries.data();
    MFILE* in = mfopen(&send, "rb");
    ASSERT_NE(in, nullptr);

    fs::path temp = dir / "out" / "entry.norix";
    WriteFileBytes(temp, "");
    MergedFileDesc receive;
    std::memset(&receive, 0, sizeof receive);
    receive.kind = MFILE_KIND_RECEIVE;
    std::snprintf(receive.name, sizeof receive.name, "%s", temp.c_str());
    MFILE* out = mfopen(&receive, "rb+");
    ASSERT_NE(out, nullptr);

    // Copy in pieces of random size, backwards by pieces, as a transfer's blocks may come.
    std::vector<std::pair<int64_t, int64_t>> pieces;
    for (int64_t at = 0; at < size;) {
        int64_t n = std::min<int64_t>(size - at, 1 + rng() % 9000);
        pieces.push_back({at, n});
        at += n;
    }
    std::reverse(pieces.begin(), pieces.end());
    std::vector<char> buf;
    for (auto [at, n] : pieces) {
        buf.resize(n);
        ASSERT_EQ(mfseek(in, at, 0), 0);
        ASSERT_EQ(mfread(buf.data(), 1, n, in), static_cast<size_t>(n));
        ASSERT_EQ(mfseek(out, at, 0), 0);
        ASSERT_EQ(mfwrite(buf.data(), 1, n, out), static_cast<size_t>(n));
    }
    ASSERT_EQ(mfseek(in, size, 0), 0);
    EXPECT_EQ(mfread(buf.data(), 1, 1, in), 0u) << "nothing past the end";
    EXPECT_EQ(mfseek(in, size + 1, 0), -1);
    EXPECT_EQ(mfclose(in), 0);
    EXPECT_EQ(mfclose(out), 0);
    ASSERT_EQ(static_cast<int64_t>(fs::file_size(temp)), size);
    EXPECT_EQ(ReadFileBytes(temp).substr(size - expectedData.size()), expectedData);

    ASSERT_EQ(mfile_unzip(temp.c_str(), size, (dir / "out").c_str(), nullptr), MFILE_UNZIP_OK);
    for (size_t i = 0; i < std::size(members); ++i) {
        fs::path got = dir / "out" / members[i].inside;
        EXPECT_EQ(ReadFileBytes(got), ReadFileBytes(dir / "src" / std::to_string(i)))
            << members[i].inside;
        struct stat st;
        ASSERT_EQ(stat(got.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(members[i].mode & 0777))
            << "permission bits only";
    }
    struct stat st;
    ASSERT_EQ(stat((dir / "out" / "deep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Reads of a sending stream land on the right bytes wherever they start and end: across the
// header and the members, on a member's first and last byte, over empty members, backwards
// after a seek, and past the end; the same through an index shared by several streams, also
// after the index is no longer shared.
TEST_F(MfileTest, ReadsAtMemberBoundariesGiveTheStreamsBytes) {
    const size_t sizes[] = {3, 0, 0, 5, 1, 0, 4096, 7, 0};
    std::vector<MergedFileEntry> entries;
    std::string data;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string bytes(sizes[i], '\0');
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>('a' + (i + k) % 26);
        const fs::path src = dir / "src" / ("m" + std::to_string(i));
        WriteFileBytes(src, bytes);
        entries.push_back(
            Entry(src, "m" + std::to_string(i), static_cast<int64_t>(sizes[i]), 0644));
        data += bytes;
    }
    const int count = static_cast<int>(entries.size());
    const int64_t size = mfile_get_size(entries.data(), count);
    const size_t header = static_cast<size_t>(size) - data.size();
    std::vector<varn::MergedMember> members;
    for (size_t i = 0; i < std::size(sizes); ++i)
        members.push_back({"m" + std::to_string(i), sizes[i], 0644});
    const std::string stream = Header(members) + data;
    ASSERT_EQ(static_cast<int64_t>(stream.size()), size);

    // (offset, length) in the order they are read; offsets after the header count from the
    // first member's first byte.
    const auto at = [&](size_t dataOffset) { return header + dataOffset; };
    const struct {
        size_t offset, length;
    } reads[] = {
        {0, header},             // the header alone
        {header - 2, 4},         // its end and the first member's start
        {at(2), 3},              // a member's last byte, two empty members, the next's first
        {at(3), 5},              // exactly one member, starting after two empty ones
        {at(8), 1},              // a member of one byte
        {at(0), 10},             // back to the first member, over five
        {at(9), 4096},           // one whole member after an empty one
        {at(4100), 100},         // a member's last bytes and the next, ending at the end
        {at(4), 4100},           // backwards again, across the largest member
        {1, stream.size() - 1},  // everything but the first byte
        {stream.size(), 10},     // at the end: nothing
        {at(4105), 50},          // over the end: what is left
    };
    const auto check = [&](MFILE* s, size_t offset, size_t length) {
        SCOPED_TRACE("offset " + std::to_string(offset) + " length " + std::to_string(length));
        std::string got(length, '\0');
        ASSERT_EQ(mfseek(s, static_cast<int64_t>(offset), 0), 0);
        const size_t expected = std::min(length, stream.size() - offset);
        ASSERT_EQ(mfread(got.data(), 1, length, s), expected);
        EXPECT_EQ(got.substr(0, expected), stream.substr(offset, expected));
        EXPECT_EQ(mferror(s), 0);
    };
    MergedFileDesc d;
    std::memset(&d, 0, sizeof d);
    d.count = count;
    d.entries = entries.data();
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared index" : "own index");
        if (shared) {
            ASSERT_EQ(mfile_share(entries.data(), count), 0);
        }
        MFILE* one = mfopen(&d, "rb");
        MFILE* two = mfopen(&d, "rb");
        ASSERT_NE(one, nullptr);
        ASSERT_NE(two, nullptr);
        for (const auto& r : reads) {
            check(one, r.offset, r.length);
            check(two, stream.size() - r.offset - std::min(r.length, stream.size() - r.offset),
                  r.length);
        }
        if (shared) mfile_unshare(entries.data());
        for (const auto& r : reads) check(one, r.offset, r.length);
        // Element counts: only whole elements are answered.
        ASSERT_EQ(mfseek(two, static_cast<int64_t>(stream.size()) - 3, 0), 0);
        char pairs[8];
        EXPECT_EQ(mfread(pairs, 2, 4, two), 1u) << "three bytes left: one whole pair";
        EXPECT_EQ(mfclose(one), 0);
        EXPECT_EQ(mfclose(two), 0);
    }
    MergedFileEntry bad = entries[0];
    bad.file_path = "../x";
    EXPECT_EQ(mfile_share(&bad, 1), -1);
}

// A member that is no longer the file recorded when its entry was built, before the stream
// opens or between two reads: the read stops before that member's bytes, the stream fails
// from then on, and nothing waits on a FIFO.
TEST_F(MfileTest, AMemberNoLongerItsRecordedFileFailsTheReadBeforeItsBytes) {
    const std::string first(5000, 'a'), second(7000, 'b'), secret(7000, 'S');
    const fs::path secretFile = dir / "secret";
    WriteFileBytes(secretFile, secret);
    fs::permissions(secretFile, fs::perms::owner_read | fs::perms::owner_write);
    const struct {
        const char* name;
        std::function<void(const fs::path&)> change;
    } changes[] = {
        {"a link to a 0600 file",
         [&](const fs::path& m) {
             fs::remove(m);
             fs::create_symlink(secretFile, m);
         }},
        {"another file renamed over it",
         [&](const fs::path& m) {
             WriteFileBytes(dir / "swap", secret);
             fs::rename(dir / "swap", m);
         }},
        {"a FIFO",
         [](const fs::path& m) {
             fs::remove(m);
             ASSERT_EQ(mkfifo(m.c_str(), 0600), 0);
         }},
        {"truncated", [](const fs::path& m) { fs::resize_file(m, 10); }},
    };
    for (const auto& c : changes) {
        for (bool beforeOpen : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (beforeOpen ? ", before open" : ", between reads"));
            const fs::path a = dir / "src" / "a", b = dir / "src" / "b";
            fs::remove(a);
            fs::remove(b);
            WriteFileBytes(a, first);
            WriteFileBytes(b, second);
            MergedFileEntry entries[] = {Entry(a, "a", 5000, 0644), Entry(b, "b", 7000, 0644)};
            const int64_t header = mfile_get_size(entries, 2) - 12000;
            MergedFileDesc d;
            std::memset(&d, 0, sizeof d);
            d.count = 2;
            d.entries = entries;
            if (beforeOpen) c.change(b);
            MFILE* s = mfopen(&d, "rb");
            ASSERT_NE(s, nullptr);
            std::string got(static_cast<size_t>(header + 5000), '\0');
            ASSERT_EQ(mfread(got.data(), 1, got.size(), s), got.size()) << "member a is intact";
            EXPECT_EQ(got.substr(header), first);
            if (!beforeOpen) c.change(b);
            std::string rest(7000, '\0');
            std::future<size_t> read = std::async(
                std::launch::async, [&] { return mfread(rest.data(), 1, rest.size(), s); });
            if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                // A writer lets a read stuck on the FIFO end, so that the test can.
                close(open(b.c_str(), O_WRONLY | O_NONBLOCK));
                read.wait();
                mfclose(s);
                FAIL() << "the read waits on " << c.name;
            }
            EXPECT_EQ(read.get(), 0u);
            EXPECT_EQ(rest.find('S'), std::string::npos) << "none of the other file's bytes";
            EXPECT_NE(mferror(s), 0);
            ASSERT_EQ(mfseek(s, header + 5000, 0), 0);
            EXPECT_EQ(mfread(rest.data(), 1, rest.size(), s), 0u) << "failed for good";
            EXPECT_EQ(mfclose(s), 0);
        }
    }
}

TEST_F(MfileTest, OpenRefusals) {
    MergedFileDesc d;
    std::memset(&d, 0, sizeof d);
    EXPECT_EQ(mfopen(nullptr, "rb"), nullptr);
    EXPECT_EQ(mfopen(&d, "wb"), nullptr);
    d.count = 1;  // entries missing
    EXPECT_EQ(mfopen(&d, "rb"), nullptr);
    d.kind = MFILE_KIND_RECEIVE;
    std::snprintf(d.name, sizeof d.name, "%s", (dir / "missing").c_str());
    EXPECT_EQ(mfopen(&d, "rb+"), nullptr) << "a receive stream never creates its file";
    MergedFileEntry bad = Entry(dir / "x", "../x", 1, 0644);
    EXPECT_EQ(mfile_get_size(&bad, 1), -1);
}

TEST_F(MfileTest, HostileStreamsAreRefusedAndWriteNothing) {
    std::string ok = Header({{"a", 2, 0644}}) + "hi";
    std::string traversal = ok;
    traversal.replace(traversal.find('a', 12), 1, "/");  // path "/"... absolute
    struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"bad magic", "NRXMRG02" + ok.substr(8)},
        {"truncated header", ok.substr(0, 15)},
        {"data shorter than sizes", ok.substr(0, ok.size() - 1)},
        {"bytes after the last member", ok + "x"},
        {"absolute path", traversal},
        {"dot-dot path", std::string("NRXMRG01\0\0\0\1\0\4../a", 18) +
                             std::string("\0\0\0\0\0\0\0\0\0\0\1\xa4", 12)},
        {"huge member count", std::string("NRXMRG01\xff\xff\xff\xff", 12)},
        {"huge size", std::string("NRXMRG01\0\0\0\1\0\1a", 15) +
                          std::string("\xff\xff\xff\xff\xff\xff\xff\xff\0\0\1\xa4", 12)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Unzip(StreamFile(c.bytes)), MFILE_UNZIP_MALFORMED);
        EXPECT_TRUE(OutEmpty());
    }
    fs::path good = StreamFile(ok);
    EXPECT_EQ(mfile_unzip(good.c_str(), ok.size() + 1, (dir / "out").c_str(), nullptr),
              MFILE_UNZIP_MALFORMED)
        << "size other than verified";
    EXPECT_EQ(mfile_unzip((dir / "none").c_str(), 1, (dir / "out").c_str(), nullptr),
              MFILE_UNZIP_OPEN_FAILED);
}

// A member's name, or its folder's, taken by a user's file, a link (to a file or a folder
// outside, dangling), a FIFO or a folder (where a member goes): that entry is left as it was,
// never opened for writing (a FIFO without reader would block for ever) nor followed, and the
// member lands under the free name, a taken folder's free name shared by all its members;
// without a free name, a named refusal. Nothing outside is written.
TEST_F(MfileTest, ATakenNameGetsTheFreeNameAndWhatStandsThereIsNeverWritten) {
    const fs::path outside = dir / "outside";
    const fs::path stream = StreamFile(
        Header({{"a", 2, 0644}, {"sub/b", 3, 0644}, {"sub/deep/c", 1, 0644}}) + "hiabcx");
    const auto landed = [&](const char* a, const char* sub) {
        return ReadFileBytes(dir / "out" / a) == "hi" &&
               ReadFileBytes(dir / "out" / sub / "b") == "abc" &&
               ReadFileBytes(dir / "out" / sub / "deep" / "c") == "x";
    };
    const struct {
        const char* what;
        const char* name;  // taken
        std::function<void(const fs::path&)> make;
        fs::file_type type;
        const char *a, *sub;  // where the members land
    } cases[] = {
        {"the user's file", "a", [](const fs::path& p) { WriteFileBytes(p, "mine"); },
         fs::file_type::regular, "a(1)", "sub"},
        {"link to a file", "a", [&](const fs::path& p) { fs::create_symlink(outside / "keep", p); },
         fs::file_type::symlink, "a(1)", "sub"},
        {"dangling link", "a", [&](const fs::path& p) { fs::create_symlink(outside / "none", p); },
         fs::file_type::symlink, "a(1)", "sub"},
        {"fifo", "a", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         fs::file_type::fifo, "a(1)", "sub"},
        {"folder", "a", [](const fs::path& p) { fs::create_directory(p); },
         fs::file_type::directory, "a(1)", "sub"},
        {"the user's file at the folder's name", "sub",
         [](const fs::path& p) { WriteFileBytes(p, "mine"); }, fs::file_type::regular, "a",
         "sub(1)"},
        {"link to a folder outside at the folder's name", "sub",
         [&](const fs::path& p) { fs::create_directory_symlink(outside, p); },
         fs::file_type::symlink, "a", "sub(1)"},
        {"dangling link at the folder's name", "sub",
         [&](const fs::path& p) { fs::create_symlink(outside / "none", p); },
         fs::file_type::symlink, "a", "sub(1)"},
        {"fifo at the folder's name", "sub",
         [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo, "a",
         "sub(1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path taken = dir / "out" / c.name;
        fs::create_directory(outside);
        WriteFileBytes(outside / "keep", "keep");
        c.make(taken);
        for (MfileFreeName freeName : {MfileFreeName(nullptr), &FirstFreeName}) {
            auto unzip = std::async(std::launch::async, [&] { return Unzip(stream, freeName); });
            if (unzip.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                // Lets a blocked open go on, so that the failure is reported.
                ::close(::open(taken.c_str(), O_RDONLY | O_NONBLOCK));
                FAIL() << "the unpacking blocked";
            }
            EXPECT_EQ(unzip.get(), freeName ? MFILE_UNZIP_OK : MFILE_UNZIP_NAME_TAKEN);
        }
        EXPECT_EQ(fs::symlink_status(taken).type(), c.type);
        if (c.type == fs::file_type::regular) {
            EXPECT_EQ(ReadFileBytes(taken), "mine");
        }
        EXPECT_TRUE(landed(c.a, c.sub));
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        EXPECT_EQ(ReadFileBytes(outside / "keep"), "keep");
        varn::ForgetUnpacking(stream.string());
        fs::remove_all(dir / "out");
        fs::remove_all(outside);
        fs::create_directory(dir / "out");
    }
}

// An unpacking that fails part-way (a member's folder is taken and no free name is to be
// had), is stopped or was cut off by its process's end leaves none of its members: the next
// one starts from the same place, and a file of a member's name that it did not make stays.
TEST_F(MfileTest, AnUnpackingThatDoesNotFinishTakesItsMembersAway) {
    const fs::path stream = StreamFile(Header({{"a", 2, 0644}, {"b/c", 3, 0644}}) + "hiabc");
    {
        // What a process that ended in the middle of an unpacking left.
        varn::MemberFiles cutOff(stream.string());
        ASSERT_TRUE(cutOff.Begin());
        const int fd = cutOff.Create((dir / "out").string(), "/a", 0644, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    WriteFileBytes(dir / "out" / "a(1)", "mine");
    WriteFileBytes(dir / "out" / "b", "in the way");
    EXPECT_EQ(Unzip(stream, nullptr), MFILE_UNZIP_NAME_TAKEN);
    EXPECT_FALSE(fs::exists(dir / "out" / "a"));
    fs::remove(dir / "out" / "b");
    mfile_unzip_stop();
    EXPECT_EQ(Unzip(stream), MFILE_UNZIP_STOPPED);
    EXPECT_FALSE(fs::exists(dir / "out" / "a"));
    mfile_unzip_init();
    EXPECT_EQ(Unzip(stream), MFILE_UNZIP_OK);
    EXPECT_EQ(ReadFileBytes(dir / "out" / "a"), "hi");
    EXPECT_EQ(ReadFileBytes(dir / "out" / "b" / "c"), "abc");
    EXPECT_EQ(ReadFileBytes(dir / "out" / "a(1)"), "mine");
    // Unpacked again before its owner recorded the first: the same files, not a second set.
    EXPECT_EQ(Unzip(stream), MFILE_UNZIP_OK);
    EXPECT_EQ(ReadFileBytes(dir / "out" / "a"), "hi");
    EXPECT_FALSE(fs::exists(dir / "out" / "a(2)"));
    varn::ForgetUnpacking(stream.string());
    EXPECT_FALSE(fs::exists(stream.string() + ".unpacking"));
}

// The journal is the unpacking's own. One put beside the container by someone else is
// followed only inside the container's folder and only to the very files it names: entries
// outside, through a link, or with ".." stay. Whatever else stands at the journal's name (a
// link to a user's file, a FIFO, a folder, a user's file of another name, a file that is no
// journal) is never emptied, written or waited on: nothing is unpacked then.
TEST_F(MfileTest, OnlyTheUnpackingsOwnJournalIsReadOrWritten) {
    const fs::path stream = StreamFile(Header({{"a", 2, 0644}}) + "hi");
    const std::string journal = stream.string() + ".unpacking";
    const fs::path elsewhere = dir.parent_path() / (dir.filename().string() + "-elsewhere");
    fs::create_directories(elsewhere);
    WriteFileBytes(elsewhere / "theirs", "theirs");
    fs::create_directory_symlink(elsewhere, dir / "out" / "away");
    WriteFileBytes(dir / "out" / "inside", "inside");
    const auto entry = [](const fs::path& path, const std::string& named) {
        struct stat st;
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + named +
               std::string(1, '\0');
    };
    const std::string forged =
        entry(elsewhere / "theirs", (elsewhere / "theirs").string()) +
        entry(elsewhere / "theirs", (dir / "out" / "away" / "theirs").string()) +
        entry(elsewhere / "theirs",
              (dir / "out" / ".." / ".." / elsewhere.filename() / "theirs").string()) +
        entry(dir / "out" / "inside", (dir / "out" / "inside").string());
    WriteFileBytes(journal, forged);
    ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);
    EXPECT_EQ(Unzip(stream), MFILE_UNZIP_OK);
    EXPECT_EQ(ReadFileBytes(elsewhere / "theirs"), "theirs");
    EXPECT_FALSE(fs::exists(dir / "out" / "inside")) << "inside, the very file named: removed";
    varn::ForgetUnpacking(stream.string());
    fs::remove(dir / "out" / "a");

    const struct {
        const char* what;
        std::function<void()> make;
    } occupants[] = {
        {"link to a user's file", [&] { fs::create_symlink(elsewhere / "theirs", journal); }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0); }},
        {"folder", [&] { fs::create_directory(journal); }},
        {"a user's file linked in", [&] { fs::create_hard_link(elsewhere / "theirs", journal); }},
        {"a file that is no journal", [&] { WriteFileBytes(journal, "notes"); }},
    };
    for (const auto& c : occupants) {
        SCOPED_TRACE(c.what);
        c.make();
        const fs::file_type type = fs::symlink_status(journal).type();
        auto unzip = std::async(std::launch::async, [&] { return Unzip(stream); });
        if (unzip.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ::close(::open(journal.c_str(), O_RDWR | O_NONBLOCK));
            FAIL() << "the unpacking blocked";
        }
        EXPECT_EQ(unzip.get(), MFILE_UNZIP_WRITE_FAILED);
        varn::ForgetUnpacking(stream.string());
        EXPECT_EQ(fs::symlink_status(journal).type(), type);
        EXPECT_EQ(ReadFileBytes(elsewhere / "theirs"), "theirs");
        if (type == fs::file_type::regular && fs::hard_link_count(journal) == 1) {
            EXPECT_EQ(ReadFileBytes(journal), "notes");
        }
        EXPECT_FALSE(fs::exists(dir / "out" / "a"));
        fs::remove(journal);
    }
    fs::remove_all(elsewhere);
}

// Where the owner records the journal (a ledger), a journal of the right shape that it did
// not record is not the unpacking's: nothing it names is removed, and nothing is unpacked
// while it stands there. The recorded one is: what a cut-off unpacking made is taken away.
TEST_F(MfileTest, WithALedgerOnlyTheRecordedJournalIsTheUnpackings) {
    struct Ledger : varn::JournalLedger {
        bool Recorded(uint64_t* d, uint64_t* i) override {
            *d = device;
            *i = inode;
            return known;
        }
        bool Record(bool k, uint64_t d, uint64_t i) override {
            known = k;
            device = d;
            inode = i;
            return true;
        }
        bool known = false;
        uint64_t device = 0, inode = 0;
    } ledger;
    const varn::LedgerScope scope(&ledger);
    const fs::path stream = StreamFile(Header({{"a", 2, 0644}}) + "hi");
    const std::string journal = stream.string() + ".unpacking";
    WriteFileBytes(dir / "out" / "mine.txt", "mine");
    struct stat st;
    ASSERT_EQ(::lstat((dir / "out" / "mine.txt").c_str(), &st), 0);
    WriteFileBytes(journal, std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
                                (dir / "out" / "mine.txt").string() + std::string(1, '\0'));
    ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);
    EXPECT_EQ(Unzip(stream), MFILE_UNZIP_WRITE_FAILED);
    varn::ForgetUnpacking(stream.string());
    EXPECT_EQ(ReadFileBytes(dir / "out" / "mine.txt"), "mine");
    EXPECT_TRUE(fs::exists(journal)) << "not the kit's: left alone";
    fs::remove(journal);

    {
        varn::MemberFiles cutOff(stream.string());
        ASSERT_TRUE(cutOff.Begin());
        const int fd = cutOff.Create((dir / "out").string(), "/a", 0644, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    ASSERT_TRUE(ledger.known) << "recorded before any member was made";
    EXPECT_EQ(Unzip(stream), MFILE_UNZIP_OK);
    EXPECT_EQ(ReadFileBytes(dir / "out" / "a"), "hi");
    EXPECT_FALSE(fs::exists(dir / "out" / "a(1)")) << "the cut-off one's member was taken away";
    varn::ForgetUnpacking(stream.string());
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(ledger.known);
    EXPECT_EQ(ReadFileBytes(dir / "out" / "mine.txt"), "mine");
}
