// Parts of the transfer engine that need no server: the rate cap, the path kept for a later
// process, segment authentication, the names a download may use, segment order, a file's run
// times, and the file-access adapters on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "Options.h"
#include "PathOccupant.h"
#include "SegmentAuth.h"
#include "TempDir.h"
#include "engine/CUtilTransfer.h"
#include "engine/DownloadPaths.h"
#include "engine/RunRecord.h"
#include "engine/RunTimes.h"
#include "engine/SegmentDigest.h"
#include "engine/SegmentScheduler.h"
#include "engine/TransferIO.h"
#include "rate/KeptPath.h"
#include "rate/TransferRate.h"
#include "store/CSqlOperator.h"
#include "verify/CIOMonitor.h"
#include "verify/SegmentCrc.h"
#include "verify/VerifyFiles.h"

using namespace Norix;
using nrx::test::ReadFileBytes;
using nrx::test::SeededBytes;
using nrx::test::WriteFileBytes;

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int PermissionsOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

}  // namespace

// A file's times as the attempts at its segments begin ('b') and end ('e') at whole seconds,
// in runs one after another ('r' starts the next): only a time in which no segment moved is
// pause, counted once, so the elapsed time never goes below 0.
TEST(RunTimes, OnlyATimeWithoutAnySegmentMovingIsPause) {
    struct Step {
        char what;
        int64_t at;
    };
    struct {
        const char* what;
        std::vector<Step> steps;
        int64_t start, last;
        uint64_t pause;
    } cases[] = {
        {"two segments begin after the same end",
         {{'b', 10}, {'e', 10}, {'b', 11}, {'b', 11}, {'e', 11}, {'e', 11}},
         10,
         11,
         1},
        {"one begins while another moves",
         {{'b', 10}, {'b', 10}, {'e', 11}, {'b', 13}, {'e', 14}, {'e', 14}},
         10,
         14,
         0},
        {"a stopped file waits between runs",
         {{'b', 10}, {'e', 12}, {'r', 0}, {'b', 20}, {'b', 21}, {'e', 25}, {'e', 25}},
         10,
         25,
         8},
        {"a clock that went back",
         {{'b', 20}, {'e', 20}, {'r', 0}, {'b', 15}, {'e', 16}},
         20,
         16,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NRXFile_t file;
        auto run = std::make_unique<RunTimes>();
        for (const Step& step : c.steps) {
            if (step.what == 'b') run->AttemptBegins(&file, step.at);
            if (step.what == 'e') run->AttemptEnds(&file, step.at);
            if (step.what == 'r') run = std::make_unique<RunTimes>();
        }
        EXPECT_EQ(file.StartTime, c.start);
        EXPECT_EQ(file.LastTime, c.last);
        EXPECT_EQ(file.TotalPauseTime, c.pause);
    }
}

TEST(TransferRate, CapChoiceAndProtocolValue) {
    const uint64_t kOver32 = (1ull << 32) + 5;
    struct {
        uint64_t local, server, chosen;
        int32_t option;
    } cases[] = {
        {1000, 0, 1000, 1000},     // the server caps nothing: the user's cap holds
        {0, 0, 0, 0},              // neither caps: option 0 is not set
        {1000, 5000, 1000, 1000},  // the local cap is lower
        {5000, 1000, 1000, 1000},  // the server's cap is lower
        {2000, 2000, 2000, 2000},
        {0, 3000, 3000, 3000},             // no local cap, or the server-rate flag set
        {0, 5, 5, 8},                      // below one byte a second
        {0, kOver32, kOver32, INT32_MAX},  // clamped, never the low 32 bits (5)
        {0, UINT64_MAX, UINT64_MAX, INT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.local) + "/" + std::to_string(c.server));
        EXPECT_EQ(ChooseBitrate(c.local, c.server), c.chosen);
        EXPECT_EQ(ZeltRateOption(c.chosen), c.option);
    }
}

// What an earlier process kept of a path holds for an hour from when it was kept; one kept
// "later" than now (a clock set back), keeping nothing or more than a path can be (a damaged
// store) is none; a rate above what this machine's link carries is taken at the link's.
TEST(KeptPath, AKeptPathHoldsAnHourWithinTheLocalLink) {
    const int64_t at = 1700000000;
    const StoredPath kept{1000000000, 50000, at};
    struct {
        int64_t now;
        StoredPath stored;
        int64_t linkRate;
        int64_t rate;  // the saved path's; 0: none
    } cases[] = {
        {at, kept, 0, 1000000000},
        {at + kKeptPathLifeSeconds, kept, 0, 1000000000},
        {at + kKeptPathLifeSeconds + 1, kept, 0, 0},
        {at - 1, kept, 0, 0},
        {at, {0, 50000, at}, 0, 0},
        {at, {1000000000, 0, at}, 0, 0},
        {at, {INT64_MAX, 50000, at}, 0, 0},
        {at, {1000000000, INT64_MAX, at}, 0, 0},
        {at, {1000000000, 50000, INT64_MIN}, 0, 0},
        {at, kept, 100000000, 100000000},
        {at, kept, 10000000000, 1000000000},
        {at, {kKeptPathMostRate, 50000, at}, 2500000000, 2500000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "now " << c.now << ", kept at " << c.stored.savedTime
                                          << ", rate " << c.stored.rate << ", round trip "
                                          << c.stored.minRtt << ", link " << c.linkRate);
        const SavedPath saved = FreshPath(c.stored, c.now, c.linkRate);
        EXPECT_EQ(saved.rate, c.rate);
        EXPECT_EQ(saved.minRtt, c.rate > 0 ? c.stored.minRtt : 0);
    }
}

// The local end of the route to a server: its source address and interface, as the routing
// table has them; a name (nothing is looked up) or a bad port has none, and no key.
TEST(KeptPath, APathIsKeptPerServerAndLocalEnd) {
    const LocalEnd loopback = LocalEndTo("127.0.0.1", 4000);
    EXPECT_EQ(loopback.address, "127.0.0.1");
    EXPECT_EQ(loopback.interface, "lo");
    EXPECT_EQ(loopback.linkRate, 0) << "loopback reports no link rate";
    EXPECT_EQ(KeptPathKey("127.0.0.1", 4000, loopback), "127.0.0.1:4000 from 127.0.0.1 (lo)");
    EXPECT_NE(KeptPathKey("127.0.0.1", 4000, loopback),
              KeptPathKey("127.0.0.1", 4000, LocalEnd{"10.0.0.2", "eth0", 0}))
        << "another network";
    for (const auto& [host, port] : {std::pair<std::string, int>{"server.example", 4000},
                                     {"127.0.0.1", 0},
                                     {"127.0.0.1", 70000},
                                     {"", 4000}}) {
        SCOPED_TRACE(host + ":" + std::to_string(port));
        const LocalEnd none = LocalEndTo(host, port);
        EXPECT_TRUE(none.address.empty());
        EXPECT_TRUE(KeptPathKey(host, port, none).empty());
    }
}

// The engine reads a kept path of its direction to a server, from the local end the route takes
// now, from the store while it is fresh; a run whose pool learnt nothing of its path leaves what
// is kept as it was.
TEST(KeptPath, TheEngineTakesAFreshPathOfItsDirectionAndKeepsOnlyWhatWasLearnt) {
    nrx::test::TempDir folder;
    const std::string db = folder.path() + "/file_record.db";
    ASSERT_TRUE(CSqlOperator::CreateDBTables(db));
    NRXHandle_t* handle = NRXC_Open(0, "127.0.0.1", 1);
    ASSERT_NE(handle, nullptr);
    handle->store = std::make_unique<CSqlOperator>();
    handle->store->SetCurrentDatabase(db);
    const int64_t now = std::time(nullptr);
    const StoredPath fresh{1000000000, 50000, now - 60};
    const auto key = [](const char* host, int port) {
        return KeptPathKey(host, port, LocalEndTo(host, port));
    };
    ASSERT_TRUE(handle->store->SavePath(NRX_UPLOAD, key("127.0.0.1", 1), fresh));
    ASSERT_TRUE(
        handle->store->SavePath(NRX_UPLOAD, key("127.0.0.2", 1), {1000000000, 50000, now - 7200}));
    ASSERT_TRUE(handle->store->SavePath(NRX_DOWNLOAD, key("127.0.0.3", 1), fresh));
    ASSERT_TRUE(handle->store->SavePath(NRX_UPLOAD, "127.0.0.4:1", fresh));
    ASSERT_TRUE(handle->store->SavePath(
        NRX_UPLOAD, KeptPathKey("127.0.0.5", 1, {"10.0.0.2", "eth0", 0}), fresh));
    {
        CUtilTransfer engine(handle, NRX_UPLOAD);
        EXPECT_EQ(engine.RatePools().KeptPathOf("127.0.0.1", 1).rate, fresh.rate);
        EXPECT_EQ(engine.RatePools().KeptPathOf("127.0.0.1", 1).minRtt, fresh.minRtt);
        EXPECT_EQ(engine.RatePools().KeptPathOf("127.0.0.2", 1).rate, 0) << "kept two hours ago";
        EXPECT_EQ(engine.RatePools().KeptPathOf("127.0.0.3", 1).rate, 0)
            << "kept for the other direction";
        EXPECT_EQ(engine.RatePools().KeptPathOf("127.0.0.1", 2).rate, 0) << "another server";
        EXPECT_EQ(engine.RatePools().KeptPathOf("127.0.0.4", 1).rate, 0)
            << "kept without its local end";
        EXPECT_EQ(engine.RatePools().KeptPathOf("127.0.0.5", 1).rate, 0)
            << "kept from another network";

        engine.RatePools().KeepPath(engine.RatePools().RatePoolOf("127.0.0.1", 1), "127.0.0.1", 1);
        StoredPath read;
        bool found = false;
        ASSERT_TRUE(handle->store->Query(&CSqlConnect::GetSavedPath, NRX_UPLOAD,
                                         key("127.0.0.1", 1), &read, &found));
        ASSERT_TRUE(found);
        EXPECT_EQ(read.rate, fresh.rate);
        EXPECT_EQ(read.savedTime, fresh.savedTime);
    }
    NRXC_Close(handle);
}

TEST(SegmentAuth, DigestIsTheServersAndStable) {
    char out[41];
    sha1_str("abc", out);
    EXPECT_STREQ(out, "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The kit and the development server carry the same default salt.
    EXPECT_STREQ(kDefaultSegmentSalt, devserver::kDefaultSegmentSalt);
    EXPECT_EQ(std::strlen(kDefaultSegmentSalt), 88u);

    zelt_gen_auth("s42", kDefaultSegmentSalt, out);
    EXPECT_STREQ(out, "6d810e752b0626f2d81e32fbc222ffe1ef28acd4");
    zelt_gen_auth("s42", "other-salt", out);
    EXPECT_STREQ(out, "0b8a49b64326c6a544e1fb82a44bf97bb7f0d27f");
    for (const char* id : {"s42", "g17", "", "0123456789abcdef-long-id"}) {
        zelt_gen_auth(id, kDefaultSegmentSalt, out);
        EXPECT_EQ(out, devserver::SegmentAuthValue(id, kDefaultSegmentSalt)) << id;
    }

    const ZeltAuthData auth = SegmentAuthData("s42", kDefaultSegmentSalt);
    EXPECT_EQ(auth.length, 40);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(auth.data), 40),
              "6d810e752b0626f2d81e32fbc222ffe1ef28acd4");
    for (size_t i = 40; i < sizeof auth.data; ++i) EXPECT_EQ(auth.data[i], 0) << i;

    std::memset(out, 'Z', sizeof out);
    zelt_gen_auth(nullptr, kDefaultSegmentSalt, out);
    sha1_str(nullptr, out);
    EXPECT_EQ(out[0], 'Z') << "null arguments write nothing";
}

TEST(DownloadNames, SafeIds) {
    struct {
        const char* id;
        bool safe;
    } cases[] = {
        {"f12", true},  {"a-B_9.x", true}, {"", false},    {".", false}, {"..", false},
        {"a/b", false}, {"a\\b", false},   {"a b", false}, {"é", false}, {"../s1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsSafeId(c.id), c.safe) << c.id;
    EXPECT_TRUE(IsSafeId(std::string(127, 'a')));
    EXPECT_FALSE(IsSafeId(std::string(128, 'a')));
    EXPECT_FALSE(IsSafeId(std::string("a\0b", 3)));
}

TEST(DownloadNames, TargetsStayUnderTheFolder) {
    const std::string nul("a\0/../../x", 10);
    struct {
        std::string folder, path, name;
        int type;
        const char* target;  // null: refused
        DownloadTargetCheck refused = DownloadTargetCheck::Unsafe;
    } cases[] = {
        {"/dl", "/a/", "f.txt", 1, "/dl/a/f.txt"},
        {"/dl/", "/", "f", 1, "/dl/f"},
        {"/dl", "a/", "f", 1, "/dl/a/f"},  // never "/dla/f"
        {"/dl", "", "f", 1, "/dl/f"},
        {"/dl", "/etc/", "passwd", 1, "/dl/etc/passwd"},  // absolute inside the package
        {"/dl", "/sub/", "", 0, "/dl/sub/"},
        {"/dl", "/a/..b/", "c..", 1, "/dl/a/..b/c.."},
        {"/dl", "/../", "f", 1, nullptr},
        {"/dl", "/a/../../", "f", 1, nullptr},
        {"/dl", "/..", "f", 1, nullptr},
        {"/dl", "..", "", 0, nullptr},
        {"/dl", "/..\\..\\", "f", 1, nullptr},
        {"/dl", "/", "../f", 1, nullptr},
        {"/dl", "/", "..", 1, nullptr},
        {"/dl", "/", ".", 1, nullptr},
        {"/dl", "/", "", 1, nullptr},
        {"/dl", "/", "/etc/passwd", 1, nullptr},
        {"/dl", "/", "a\\b", 1, nullptr},
        {"/dl", "/", nul, 1, nullptr},
        {"/dl", nul, "f", 1, nullptr},
        {"/dl", "/", std::string(600, 'n'), 1, nullptr, DownloadTargetCheck::TooLong},
        {"/dl", "/" + std::string(500, 'p') + "/", "f", 1, nullptr, DownloadTargetCheck::TooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " | " + c.name.substr(0, 20));
        std::string target = "untouched";
        EXPECT_EQ(DownloadTarget(c.folder, c.path, c.name, c.type, "f12", &target),
                  c.target ? DownloadTargetCheck::Made : c.refused);
        EXPECT_EQ(target, c.target ? c.target : "untouched");
    }
}

TEST(DownloadNames, SymbolicLinksOutOfTheFolderAreRefused) {
    nrx::test::TempDir root, outside;
    const std::string base = root.path() + "/dl";
    EXPECT_TRUE(StaysInside(base, base + "/a/b")) << "nothing exists yet";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/real").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (base + "/out").c_str()), 0);
    ASSERT_EQ(symlink((base + "/real").c_str(), (base + "/in").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (base + "/real/file").c_str()), 0);
    struct {
        std::string path;
        bool inside;
    } cases[] = {
        {base + "/real/x", true},     {base + "/missing/deeper/x", true},
        {base + "/in/x", true},       {base + "/in/missing/x", true},
        {base + "/out", false},       {base + "/out/x", false},
        {base + "/real/file", false}, {base + "/in/file", false},
    };
    for (const auto& c : cases) EXPECT_EQ(StaysInside(base, c.path), c.inside) << c.path;
}

TEST(TransferEngine, SessionsAtOnceFillTheLinkWithinTheCap) {
    constexpr uint64_t MiB = 1 << 20;
    struct {
        uint64_t segment;
        NRXDirection direction;
        int32_t cap;
        int sessions;
    } cases[] = {
        {64 * MiB, NRX_UPLOAD, 0, 8},  // half a gigabyte under way
        {32 * MiB, NRX_UPLOAD, 0, 16},
        {64 * MiB, NRX_DOWNLOAD, 0, 8},
        {256 * MiB, NRX_UPLOAD, 0, 8},  // never fewer
        {0, NRX_DOWNLOAD, 0, 8},        // size unknown
        {4 * MiB, NRX_UPLOAD, 0, 16},   // never more
        {4 * MiB, NRX_DOWNLOAD, 0, 16},
        {4 * MiB, NRX_UPLOAD, 100000000, 16},
        // The server's start rate (5 MiB/s) times the sessions stays within the cap.
        {4 * MiB, NRX_DOWNLOAD, 1000000000, 16},
        {4 * MiB, NRX_DOWNLOAD, 500000000, 11},
        {64 * MiB, NRX_DOWNLOAD, 100000000, 2},
        {4 * MiB, NRX_DOWNLOAD, 1000000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.segment) + (c.direction == NRX_UPLOAD ? " up" : " down") +
                     ", cap " + std::to_string(c.cap));
        EXPECT_EQ(SegmentScheduler::SessionsAtOnce(c.segment, c.direction, c.cap), c.sessions);
    }
}

TEST(TransferEngine, LowestAndHighestSegment) {
    auto segment = [](const char* id, int index) {
        NRXSegment_t* s = NewSegmentInfo();
        s->Segment_ID = id;
        s->SegIndex = index;
        return s;
    };
    NRXSegmentList list;
    std::string low = "x", high = "x";
    EXPECT_FALSE(RunRecord::GetMaxMinSegmentID(list, &low, &high));
    list = {segment("s2", 2), nullptr, segment("s0", 0), segment("s1", 1)};
    ASSERT_TRUE(RunRecord::GetMaxMinSegmentID(list, &low, &high));
    EXPECT_EQ(low, "s0");
    EXPECT_EQ(high, "s2");
    DestroySegmentList(list);
    list = {segment("a", 1), segment("b", 1), segment("c", 1)};
    ASSERT_TRUE(RunRecord::GetMaxMinSegmentID(list, &low, &high));
    EXPECT_EQ(low, "a") << "equal indices: the first lowest";
    EXPECT_EQ(high, "c") << "and the last highest";
    DestroySegmentList(list);
}

// The digest of a segment written in pieces, in any order and size, some written twice,
// is the CRC of its bytes in order, taken from what was written and never from the file:
// bytes no piece covers have no digest. Pieces kept from an earlier run count as written;
// a resumed session that writes part of one again keeps the earlier digest of those bytes.
TEST(SegmentCrc, PiecesInAnyOrderGiveTheCrcOfTheBytesInOrder) {
    const std::string bytes = SeededBytes(1000, 5);
    const uint32_t whole = crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), 1000);
    using Pieces = std::vector<std::pair<size_t, size_t>>;  // offset, length
    const auto crcOf = [&](size_t offset, size_t length) {
        return static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + offset), length));
    };
    const struct {
        const char* what;
        std::vector<SegmentPiece> kept;  // an earlier run's
        Pieces pieces;                   // written now
        bool digest;
    } cases[] = {
        {"in order", {}, {{0, 300}, {300, 700}}, true},
        {"backwards", {}, {{900, 100}, {500, 400}, {0, 500}}, true},
        {"one byte pieces here and there", {}, {{999, 1}, {0, 1}, {1, 998}}, true},
        {"written twice", {}, {{0, 500}, {0, 500}, {500, 500}}, true},
        {"a piece covered in part", {}, {{0, 600}, {400, 600}}, true},
        {"a piece inside one written before", {}, {{0, 1000}, {200, 100}}, true},
        {"gaps", {}, {{100, 200}, {700, 100}}, false},
        {"nothing written", {}, {}, false},
        {"resumed where it stopped", {{0, 400, crcOf(0, 400)}}, {{400, 600}}, true},
        {"resumed inside the last piece", {{0, 450, crcOf(0, 450)}}, {{384, 616}}, true},
        {"pieces apart, the gaps filled",
         {{0, 100, crcOf(0, 100)}, {500, 100, crcOf(500, 100)}},
         {{100, 400}, {600, 400}},
         true},
        {"kept pieces only", {{0, 400, crcOf(0, 400)}}, {}, false},
        {"kept pieces that fit no segment left out",
         {{900, 200, 1}, {0, 1000, crcOf(0, 1000)}, {100, 10, 2}},
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SegmentCrcBuilder builder(1000, c.kept);
        for (const auto& [offset, length] : c.pieces) builder.Add(offset, &bytes[offset], length);
        uint32_t crc = 0;
        ASSERT_EQ(builder.Finish(&crc), c.digest);
        if (c.digest) {
            EXPECT_EQ(crc, whole);
        }
        // What is kept for a later run gives the same digest there.
        SegmentCrcBuilder later(1000, builder.Pieces());
        uint32_t again = 0;
        EXPECT_EQ(later.Finish(&again), c.digest);
        EXPECT_EQ(again, crc);
    }
    // Bytes written differ from the sender's: the digest is of what was written.
    SegmentCrcBuilder other(1000, {});
    const std::string changed = SeededBytes(1000, 6);
    other.Add(0, changed.data(), 1000);
    uint32_t crc = 0;
    ASSERT_TRUE(other.Finish(&crc));
    EXPECT_NE(crc, whole);
}

// What a segment's range of a file reads as, for the check before the verdict.
TEST(SegmentCrc, ARangeOfAFileReadsAsTheCrcOfItsBytes) {
    nrx::test::TempDir folder;
    const std::string path = folder.path() + "/data";
    const std::string bytes = SeededBytes(1000, 5);
    ASSERT_TRUE(WriteFileBytes(path, std::string(100, 'x') + bytes));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint32_t read = 0;
    ASSERT_TRUE(RangeCrc(fd, 100, 1000, &read));
    EXPECT_EQ(read, crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), 1000));
    EXPECT_FALSE(RangeCrc(fd, 101, 1000, &read)) << "the file ends first";
    close(fd);
}

// A task over a 60-byte file cut into segments of 10, 20 and 30 bytes, listed 2, 0, 1.
class AdapterTest : public ::testing::Test {
protected:
    AdapterTest() : file(NewFileInfo()) {
        dir = folder.path() + "/";
        source = std::string(60, '\0');
        for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('A' + i % 26);
        WriteFileBytes(dir + "src.bin", source);
        file->File_ID = "f7";
        file->FileMode = 0640;
        const int indices[] = {2, 0, 1};
        for (int index : indices) {
            NRXSegment_t* s = NewSegmentInfo();
            s->Segment_ID = "s" + std::to_string(index);
            s->SegIndex = index;
            s->SegSize = 10u * static_cast<unsigned>(index + 1);
            file->SegmentList.push_back(s);
        }
        task.localPath = dir + "src.bin";
        task.resumeDir = dir;
        task.file = file.get();
        session.task = &task;
        Current(2);
    }
    ~AdapterTest() override {
        if (task.partialFd >= 0) close(task.partialFd);
    }

    void Current(int index) {
        for (NRXSegment_t* s : file->SegmentList)
            if (s->SegIndex == index) session.segment = s;
    }

    struct Deleter {
        void operator()(NRXFile_t* f) const { DestroyFile(f); }
    };
    nrx::test::TempDir folder;
    std::string dir, source;
    std::unique_ptr<NRXFile_t, Deleter> file;
    HTransferTask_t task;
    SegmentSession session;
};

TEST_F(AdapterTest, SegmentBaseDoesNotDependOnListOrder) {
    for (auto [index, base] : {std::pair{2, 30}, {0, 0}, {1, 10}}) {
        Current(index);
        EXPECT_EQ(SegmentBase(&session), base) << index;
    }
}

TEST_F(AdapterTest, PlainDataAccessIsRelativeToTheSegment) {
    Current(1);
    int64_t size = 0;
    EXPECT_EQ(IO_Stat("s1", 0, &size, &session), 0);
    EXPECT_EQ(size, 20) << "the segment's size, the file is not asked";
    void* handle = IO_Open_Send("s1", 0, &session);
    ASSERT_NE(handle, nullptr);
    char buffer[32] = {};
    EXPECT_EQ(IO_ReadAt(handle, 0, buffer, 20, &session), 20);
    EXPECT_EQ(std::string(buffer, 20), source.substr(10, 20));
    EXPECT_EQ(IO_Seek(handle, 5, SEEK_END, &session), 0) << "whence is ignored";
    EXPECT_EQ(IO_Read(handle, buffer, 3, &session), 3);
    EXPECT_EQ(std::string(buffer, 3), source.substr(15, 3));
    EXPECT_EQ(IO_Close(handle, &session), 0);

    // A data name is never removed: it is the upload's source.
    EXPECT_EQ(IO_Delete("s1", 0, &session), -1);
    EXPECT_EQ(ReadFileBytes(dir + "src.bin"), source);
}

// The source as the kit took it up opens; a link, another file or a FIFO put in its place
// afterwards does not, nor the file itself once written, resized or only touched, and none
// is ever read. A source that is gone is told apart from one that changed.
TEST_F(AdapterTest, AnUploadOpensOnlyTheSourceAsItWasTakenUp) {
    const std::string path = dir + "src.bin";
    const std::string other = dir + "other.bin";
    WriteFileBytes(other, std::string(60, 'Z'));
    auto moveAway = [&] { ASSERT_EQ(rename(path.c_str(), (dir + "was.bin").c_str()), 0); };
    auto rewrite = [&](const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << bytes;
    };
    const struct {
        const char* name;
        std::function<void()> change;
        int code;
    } cases[] = {
        {"link",
         [&] {
             moveAway();
             ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
         },
         NRX_E_SOURCE_CHANGED},
        {"another file",
         [&] {
             moveAway();
             WriteFileBytes(dir + "copy.bin", source);
             ASSERT_EQ(rename((dir + "copy.bin").c_str(), path.c_str()), 0);
         },
         NRX_E_SOURCE_CHANGED},
        {"FIFO",
         [&] {
             moveAway();
             ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         },
         NRX_E_SOURCE_CHANGED},
        {"written in place", [&] { rewrite("abc"); }, NRX_E_SOURCE_CHANGED},
        {"truncated", [&] { ASSERT_EQ(truncate(path.c_str(), 30), 0); }, NRX_E_SOURCE_CHANGED},
        {"touched", [&] { ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0); },
         NRX_E_SOURCE_CHANGED},
        {"removed", [&] { ASSERT_EQ(unlink(path.c_str()), 0); }, NRX_E_FILE_RECORD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path.c_str());
        WriteFileBytes(path, source);
        // A change within the clock's step must still show: the times are taken as the
        // file system keeps them, to the nanosecond.
        const struct timespec past[2] = {{1000000000, 1}, {1000000000, 1}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
        task.source = varn::IdentifyFile(path.c_str());
        ASSERT_TRUE(task.source.known);
        EXPECT_EQ(SourceChange(path, task.source), NRX_OK);
        void* handle = IO_Open_Send("s0", 0, &session);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(IO_Close(handle, &session), 0);

        c.change();
        EXPECT_EQ(SourceChange(path, task.source), c.code);
        EXPECT_EQ(IO_Open_Send("s0", 0, &session), nullptr);
    }

    // A source path that is a link is no source: nothing is built from it.
    unlink(path.c_str());
    ASSERT_EQ(symlink((dir + "was.bin").c_str(), path.c_str()), 0);
    EXPECT_FALSE(varn::IdentifyFile(path.c_str()).known);
}

// A download's data goes to the temporary file its run opened, through the run's own
// descriptor: a file put under its name meanwhile is never written. What is written counts
// towards the segment's digest, out of order and in pieces as the protocol hands it over.
TEST_F(AdapterTest, DownloadDataGoesThroughTheRunsOwnDescriptor) {
    const std::string temp = dir + "src.binf7.norix";
    // Nothing is made by name: a link may stand there by now.
    ASSERT_EQ(symlink((dir + "elsewhere").c_str(), temp.c_str()), 0);
    EXPECT_EQ(IO_Create("s2", 30, 0, &session), -1) << "the run has not opened it";
    EXPECT_EQ(IO_Open_Receive("s2", 2, &session), nullptr);
    EXPECT_FALSE(Exists(dir + "elsewhere"));
    ASSERT_EQ(unlink(temp.c_str()), 0);
    task.partialFd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(task.partialFd, 0);
    EXPECT_EQ(IO_Create("s2", 30, 0, &session), 0);
    // Another file takes the name: the run's file is written all the same, never this one.
    ASSERT_EQ(rename(temp.c_str(), (dir + "kept.norix").c_str()), 0);
    WriteFileBytes(temp, "other");
    session.written = std::make_unique<SegmentCrcBuilder>(30, std::vector<SegmentPiece>{});
    void* handle = IO_Open_Receive("s2", 2, &session);
    ASSERT_NE(handle, nullptr);
    const std::string segment = SeededBytes(30, 3);
    EXPECT_EQ(IO_WriteAt(handle, 20, segment.data() + 20, 10, &session), 10);
    EXPECT_EQ(IO_WriteAt(handle, 0, segment.data(), 7, &session), 7);
    EXPECT_EQ(IO_Write(handle, segment.data() + 7, 13, &session), 13);
    EXPECT_EQ(IO_Close(handle, &session), 0);
    EXPECT_EQ(ReadFileBytes(temp), "other");
    // Written straight to the system: a write the disk refuses fails the write itself, not
    // a close after the segment counted as done.
    EXPECT_EQ(ReadFileBytes(dir + "kept.norix"), std::string(30, '\0') + segment) << "base 30";
    uint32_t crc = 0;
    ASSERT_TRUE(session.written->Finish(&crc));
    EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>(segment.data()), 30));
}

// The segments' resume files are the kit's own: written whole into a new draft beside the
// data that takes the name once closed (an earlier one of the kit's gives way), read and
// removed only as the regular files they are. Whatever else stands at the name (a link to
// a file outside, a link to nowhere, a FIFO, a folder, a user's file linked in) is never
// written through, followed or waited on, and stays as it was.
TEST_F(AdapterTest, ResumeFilesAreTheKitsOwn) {
    const std::string resume = dir + ".s2.rbm";
    nrx::test::TempDir outside;
    const std::string theirs = outside.path() + "/theirs";
    const auto save = [&](const std::string& bytes) {
        if (IO_Create(".s2.rbm", 1, 0x100, &session) != 0) return false;
        void* handle = IO_Open_Receive(".s2.rbm", 0x101, &session);
        if (!handle) return false;
        const int length = static_cast<int>(bytes.size());
        const bool written = IO_Write(handle, bytes.data(), length, &session) == length;
        return IO_Close(handle, &session) == 0 && written;
    };
    const auto load = [&]() -> std::string {
        int64_t size = 0;
        if (IO_Stat(".s2.rbm", 0x100, &size, &session) != 0) return "no size";
        void* handle = IO_Open_Receive(".s2.rbm", 0x100, &session);
        if (!handle) return "no file";
        std::string bytes(static_cast<size_t>(size), '\0');
        const int read = IO_Read(handle, bytes.data(), static_cast<int>(size), &session);
        IO_Close(handle, &session);
        return read == size ? bytes : "short";
    };
    ASSERT_EQ(IO_Create(".s2.rbm", 1, 0x100, &session), 0);
    EXPECT_FALSE(Exists(resume)) << "made as it is written";
    ASSERT_TRUE(save("old contents"));
    EXPECT_EQ(PermissionsOf(resume), 0600);
    ASSERT_TRUE(save("new"));
    EXPECT_EQ(load(), "new");
    EXPECT_EQ(IO_Delete(".s2.rbm", 0x100, &session), 0);
    EXPECT_FALSE(Exists(resume));
    EXPECT_EQ(load(), "no size");

    const struct {
        const char* what;
        std::function<void()> place;
    } occupants[] = {
        {"link to a file outside", [&] { ASSERT_EQ(symlink(theirs.c_str(), resume.c_str()), 0); }},
        {"link to nowhere outside",
         [&] {
             ASSERT_EQ(unlink(theirs.c_str()), 0);
             ASSERT_EQ(symlink(theirs.c_str(), resume.c_str()), 0);
         }},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(resume.c_str(), 0600), 0); }},
        {"folder", [&] { ASSERT_EQ(mkdir(resume.c_str(), 0700), 0); }},
        {"a user's file linked in", [&] { ASSERT_EQ(link(theirs.c_str(), resume.c_str()), 0); }},
    };
    for (const auto& occupant : occupants) {
        SCOPED_TRACE(occupant.what);
        WriteFileBytes(theirs, "the user's own");
        occupant.place();
        struct stat before;
        ASSERT_EQ(lstat(resume.c_str(), &before), 0);
        nrx::test::FifoRescue rescue({resume}, std::chrono::seconds(5));
        EXPECT_FALSE(save("bitmap"));
        EXPECT_EQ(load(), "no size");
        EXPECT_EQ(IO_Delete(".s2.rbm", 0x100, &session), -1);
        struct stat after;
        ASSERT_EQ(lstat(resume.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ((after.st_mode & S_IFMT), (before.st_mode & S_IFMT));
        EXPECT_FALSE(rescue.rescued()) << "something waited on the FIFO";
        if (Exists(theirs)) {
            EXPECT_EQ(ReadFileBytes(theirs), "the user's own");
        }
        EXPECT_EQ(nrx::test::EntryNames(outside.path()).size(), Exists(theirs) ? 1u : 0u);
        EXPECT_EQ(nrx::test::EntryNames(folder.path()),
                  (std::set<std::string>{"src.bin", ".s2.rbm"}))
            << "no draft is left";
        ASSERT_EQ(remove(resume.c_str()), 0);
    }
}

TEST_F(AdapterTest, GuardsRefuseWithoutTouchingAnything) {
    int64_t size = 0;
    SegmentSession empty;
    EXPECT_EQ(IO_Create("s2", 1, 0, nullptr), -1);
    EXPECT_EQ(IO_Create("s2", 1, 0, &empty), -1);
    EXPECT_EQ(IO_Create(nullptr, 1, 0, &session), -1);
    EXPECT_EQ(IO_Stat("s2", 0, nullptr, &session), -1);
    EXPECT_EQ(IO_Open_Send(nullptr, 0, &session), nullptr);
    session.segment = nullptr;
    EXPECT_EQ(IO_Stat("s2", 0, &size, &session), -1);
    EXPECT_EQ(IO_Open_Receive("s2", 2, &session), nullptr);
    EXPECT_EQ(IO_Close(nullptr, &session), -1);
    EXPECT_FALSE(Exists(dir + "src.binf7.norix"));
}

namespace {

// The caller's table: every slot but stat records its call and answers 7 (or a handle).
struct CallerSlots {
    std::vector<std::string> calls;
    int token = 0;
    static CallerSlots* Of(void* user) { return static_cast<CallerSlots*>(user); }
    static IOHandler_t Table(CallerSlots* self) {
        IOHandler_t t{};
        t.create = [](const char* p, int mode, int64_t, void* u) {
            Of(u)->calls.push_back("create " + std::string(p) + " " + std::to_string(mode));
            return 7;
        };
        t.open = [](const char* p, int composition, int64_t base, void* u) -> void* {
            Of(u)->calls.push_back("open " + std::string(p) + " " + std::to_string(composition) +
                                   " " + std::to_string(base));
            return &Of(u)->token;
        };
        t.close = [](void* f, void* u) {
            Of(u)->calls.push_back(f == &Of(u)->token ? "close mine" : "close other");
            return 7;
        };
        t.read = [](void*, void*, int n, void* u) {
            Of(u)->calls.push_back("read " + std::to_string(n));
            return 7;
        };
        t.write = [](void*, const void*, int n, void* u) {
            Of(u)->calls.push_back("write " + std::to_string(n));
            return 7;
        };
        t.seek = [](void*, int64_t offset, int origin, void* u) {
            Of(u)->calls.push_back("seek " + std::to_string(offset) + " " + std::to_string(origin));
            return 7;
        };
        t.readAt = [](void*, int64_t offset, void*, int n, void* u) {
            Of(u)->calls.push_back("readAt " + std::to_string(offset) + " " + std::to_string(n));
            return 7;
        };
        t.writeAt = [](void*, int64_t offset, const void*, int n, void* u) {
            Of(u)->calls.push_back("writeAt " + std::to_string(offset) + " " + std::to_string(n));
            return 7;
        };
        t.user = self;
        return t;
    }
};

}  // namespace

// The program's slots serve the data; the resume files are the kit's own and never reach
// them.
TEST_F(AdapterTest, CallerSlotsGetFullPathsAndSegmentOffsets) {
    CallerSlots slots;
    const IOHandler_t table = CallerSlots::Table(&slots);
    task.ioHandler = &table;
    file->FileComposition = 4;
    char buffer[8];
    int64_t size = 0;
    EXPECT_EQ(IO_Create("s2", 30, 0, &session), 7);
    EXPECT_EQ(IO_Create(".s2.rbm", 1, 0x100, &session), 0);
    void* handle = IO_Open_Receive("s2", 2, &session);
    ASSERT_NE(handle, nullptr);
    void* resume = IO_Open_Receive(".s2.rbm", 0x101, &session);
    ASSERT_NE(resume, nullptr);
    EXPECT_EQ(IO_Write(resume, "12345", 5, &session), 5);
    EXPECT_EQ(IO_Close(resume, &session), 0);
    EXPECT_EQ(IO_Seek(handle, 4, SEEK_CUR, &session), 7);
    EXPECT_EQ(IO_Read(handle, buffer, 8, &session), 7);
    EXPECT_EQ(IO_Write(handle, buffer, 5, &session), 7);
    EXPECT_EQ(IO_ReadAt(handle, 3, buffer, 2, &session), 7);
    EXPECT_EQ(IO_WriteAt(handle, 9, buffer, 1, &session), 7);
    EXPECT_EQ(IO_Close(handle, &session), 7);
    EXPECT_EQ(IO_Stat(".s2.rbm", 0x100, &size, &session), 0);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(IO_Delete(".s2.rbm", 0x100, &session), 0);
    EXPECT_FALSE(Exists(dir + ".s2.rbm"));
    const std::vector<std::string> expected = {
        "create " + dir + "src.binf7.norix 384",
        "open " + dir + "src.binf7.norix 4 30",
        "seek 4 0",
        "read 8",
        "write 5",
        "readAt 3 2",
        "writeAt 9 1",
        "close mine",
    };
    EXPECT_EQ(slots.calls, expected);
}

// A write or create of the program's slots that fails marks the download as refused a place
// only for the reason that slot's own system call gave, never for an errno an earlier call
// left behind.
TEST_F(AdapterTest, OnlyTheProgramsOwnFailureReasonMarksARefusal) {
    static int failWith = 0;  // the errno the slots leave; 0: they touch none
    static IOHandler_t table{};
    table.create = [](const char*, int, int64_t, void*) {
        if (failWith) errno = failWith;
        return -1;
    };
    table.open = [](const char*, int, int64_t, void*) -> void* {
        if (failWith) errno = failWith;
        return nullptr;
    };
    table.close = [](void*, void*) { return 0; };
    table.read = [](void*, void*, int, void*) { return -1; };
    table.write = [](void*, const void*, int, void*) { return -1; };
    table.seek = [](void*, int64_t, int, void*) { return 0; };
    table.readAt = [](void*, int64_t, void*, int, void*) { return -1; };
    table.writeAt = [](void*, int64_t, const void*, int, void*) { return -1; };
    task.ioHandler = &table;
    for (const int left : {0, ENOSPC}) {
        SCOPED_TRACE(left);
        failWith = left;
        session.writeRefused = 0;
        errno = EACCES;  // left by some earlier call
        EXPECT_EQ(IO_Create("s2", 30, 0, &session), -1);
        errno = EACCES;
        EXPECT_EQ(IO_Open_Receive("s2", 2, &session), nullptr);
        EXPECT_EQ(session.writeRefused.load(), left);
    }
}

// The protocol reports an overload to the engine of its transfer, which hands it to its own
// session's monitor (not to another handle's, opened since), until the engine is left behind.
TEST(ProtocolEvents, OverloadReachesTheMonitorOfTheTransfersSession) {
    NRXHandle_t* handle = NRXC_Open(0, "127.0.0.1", 1);
    ASSERT_NE(handle, nullptr);
    static std::vector<int> heard;
    heard.clear();
    handle->notifier.store([](void*, int event, void*, void*) {
        heard.push_back(event);
        return 0;
    });
    handle->ioMonitor = std::make_unique<CIOMonitor>(handle, *handle->clock);
    auto engine = std::make_unique<CUtilTransfer>(handle, NRX_DOWNLOAD);
    NRXHandle_t* later = NRXC_Open(0, "127.0.0.1", 1);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(Zelt_EventCallback(nullptr, 3, nullptr, engine.get()), 0);
    EXPECT_TRUE(heard.empty()) << "only event 4 is an overload";
    int32_t speed = 1234;
    EXPECT_EQ(Zelt_EventCallback(nullptr, 4, &speed, engine.get()), 0);
    EXPECT_EQ(Zelt_EventCallback(nullptr, 4, nullptr, engine.get()), 0);
    EXPECT_EQ(heard, (std::vector<int>{NRXEVT_IO_OVERLOAD, NRXEVT_IO_OVERLOAD}));
    engine->LeaveBehind();
    EXPECT_EQ(Zelt_EventCallback(nullptr, 4, &speed, engine.get()), 0);
    EXPECT_EQ(heard.size(), 2u) << "a transfer left behind reaches no session";
    engine.reset();
    NRXC_Close(later);
    NRXC_Close(handle);
}
