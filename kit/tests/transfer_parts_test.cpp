// Parts of the transfer engine that need no server: the rate cap and its sharing, segment
// authentication, the names a download may use, segment order, and the file-access
// adapters on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "Options.h"
#include "SegmentAuth.h"
#include "TempDir.h"
#include "engine/CUtilTransfer.h"
#include "engine/DownloadPaths.h"
#include "engine/RateShare.h"
#include "engine/SegmentDigest.h"
#include "engine/TransferIO.h"
#include "engine/TransferRate.h"
#include "verify/CIOMonitor.h"
#include "verify/VerifyFiles.h"

using namespace Norix;
using nrx::test::ReadFileBytes;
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

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

TEST(TransferRate, CapChoiceAndProtocolValue) {
    const uint64_t kOver32 = (1ull << 32) + 5;
    struct {
        uint64_t local, server, chosen;
        int32_t option;
    } cases[] = {
        {1000, 0, 0, 0},           // the server's 0 wins: no cap, option 0 is not set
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

TEST(RateShare, SessionsShareOneRateAndCap) {
    constexpr int64_t G = 1000000000;
    struct {
        int64_t rate;
        uint64_t cap;
        int sessions;
        int32_t share;  // option 0; 0: not set
    } cases[] = {
        // No window measured: only a cap is shared (the pool starts its sessions itself).
        {0, 0, 16, 0},
        {0, 1000000000, 16, 62500000},
        {0, 5, 16, 8},  // never below what option 0 takes
        {G, 0, 16, 62500000},
        {G, 800000000, 16, 50000000},  // the cap over all of them
        {G, 0, 0, 1000000000},         // no sessions counts as one
        {3 * G, 0, 1, INT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + ", cap " + std::to_string(c.cap) + ", " +
                     std::to_string(c.sessions) + " sessions");
        SharedRate shared;
        shared.rate = c.rate;
        EXPECT_EQ(ShareRate(shared, c.cap, c.sessions), c.share);
    }
}

TEST(RateShare, TailsRepeatingWhatIsNotConfirmedLeaveTheirShareToFreshSessions) {
    SharedRate atRate;
    atRate.rate = 1100000000;
    struct {
        const char* what;
        SharedRate shared;
        uint64_t cap;
        int fresh, tails;
        SessionShares shares;  // options 0; 0: not set
    } cases[] = {
        {"no tails: equal shares", atRate, 0, 16, 0, {68750000, 68750000}},
        {"only tails: nothing else could use the link", atRate, 0, 0, 16, {68750000, 68750000}},
        {"a tail gets an eighth of a share", atRate, 0, 8, 8, {128906250, 8593750}},
        {"the sum stays the rate", atRate, 0, 15, 1, {72760416, 8593750}},
        {"and under the cap", atRate, 800000000, 12, 4, {64583333, 6250000}},
        {"nothing measured and no cap: nothing set", SharedRate{}, 0, 8, 8, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SessionShares shares = ShareRates(c.shared, c.cap, c.fresh, c.tails);
        EXPECT_EQ(shares.fresh, c.shares.fresh);
        EXPECT_EQ(shares.tail, c.shares.tail);
    }
}

// The rate follows what the receivers report lost, not what they have confirmed so far:
// confirmations trail the sending (the first window of 16 sessions confirmed 40 of 576
// Mbit/s sent on a link with room), so a rule that read them as loss locked the rate at
// a tenth of the link.
// The shared rate window by window (a window is one acknowledgement period, 200 ms).
TEST(RateShare, RateFollowsWhatTheLinkTakes) {
    constexpr int64_t M = 1000000;
    const int32_t hold = kHoldWindows;
    struct {
        const char* what;
        // rate, level, calm, base loss, least round trip, sent and sent before, confirmed
        // and allowed before
        SharedRate shared;
        // sent, allowed, confirmed, lost, arrived (packets of new reports), measured, rtt
        RateWindow window;
        int64_t rate, level;
        int32_t calm, baseLoss;
    } cases[] = {
        {"nothing sent (a stall, or every session in its handshake) teaches nothing",
         {900 * M, 950 * M, 20, 3, 50, 900 * M, 900 * M, 900 * M, 900 * M},
         {0, 900 * M, 0, 0, 0, 0, 0},
         900 * M,
         950 * M,
         20,
         3},
        // Slow first acknowledgements.
        {"nothing confirmed yet at the start: doubling while the first round is on its way",
         {0, 0, 0, 0, 0, 0, 0, 0, 0},
         {42 * M, 42 * M, 0, 0, 0, 0, 0},
         84 * M,
         0,
         1,
         0},
        {"confirmations trailing far behind at the start: held, not cut",
         {336 * M, 0, 3, 0, 50, 168 * M, 84 * M, 20 * M, 168 * M},
         {336 * M, 336 * M, 40 * M, 0, 0, 0, 55},
         336 * M,
         0,
         4,
         0},
        {"doubling while the receivers confirm what was sent before",
         {336 * M, 0, 3, 0, 50, 168 * M, 84 * M, 150 * M, 168 * M},
         {336 * M, 336 * M, 340 * M, 0, 0, 0, 60},
         672 * M,
         0,
         4,
         0},
        {"one window of a filling queue (maybe sessions starting together) halves the rate",
         {1342 * M, 0, 6, 0, 50, 671 * M, 336 * M, 900 * M, 1342 * M},
         {1342 * M, 1342 * M, 940 * M, 0, 0, 400 * M, 110},
         920 * M,
         0,
         7,
         0},
        {"halved to no less than what arrived",
         {1342 * M, 0, 6, 0, 50, 671 * M, 336 * M, 750 * M, 1342 * M},
         {1342 * M, 1342 * M, 750 * M, 0, 0, 400 * M, 110},
         750 * M,
         0,
         7,
         0},
        {"a second one ends it at what arrived, less a twentieth",
         {1342 * M, 0, 6, 0, 50, 671 * M, 336 * M, 900 * M, 1342 * M, 1},
         {1342 * M, 1342 * M, 940 * M, 0, 0, 400 * M, 110},
         874 * M,
         920 * M,
         0,
         0},
        {"held after a cut, raised to what arrives, whatever the late reports lose",
         {874 * M, 920 * M, 0, 0, 50, 1342 * M, 671 * M, 940 * M, 1342 * M},
         {874 * M, 874 * M, 950 * M, 3000, 16000, 600 * M, 110},
         897750000,
         945 * M,
         1,
         5},
        {"the hold's last window",
         {900 * M, 945 * M, hold - 1, 0, 50, 900 * M, 900 * M, 900 * M, 900 * M},
         {900 * M, 900 * M, 900 * M, 0, 0, 900 * M, 60},
         900 * M,
         945 * M,
         hold,
         0},
        {"back at the level: past it by half a percent at first",
         {945 * M, 945 * M, hold, 0, 50, 945 * M, 945 * M, 945 * M, 945 * M},
         {945 * M, 945 * M, 940 * M, 0, 0, 900 * M, 60},
         949725000,
         945 * M,
         hold + 1,
         0},
        {"faster with every calm second, a twentieth a window at most",
         {1000 * M, 900 * M, 100, 0, 50, 1000 * M, 1000 * M, 1000 * M, 1000 * M},
         {1000 * M, 1000 * M, 990 * M, 0, 0, 990 * M, 60},
         1050 * M,
         900 * M,
         101,
         0},
        {"past the level the queue fills while the link takes less: just below what it takes",
         {1000 * M, 950 * M, 30, 0, 50, 1000 * M, 1000 * M, 945 * M, 1000 * M},
         {1000 * M, 1000 * M, 945 * M, 0, 0, 945 * M, 100},
         921375000,
         950 * M,
         31,
         0},
        {"a session's tail, sending only what is not confirmed: neither its queue nor its "
         "loss cuts the rate",
         {2684 * M, 0, 8, 0, 50, 1342 * M, 671 * M, 900 * M, 2684 * M, 1},
         {285 * M, 2147 * M, 67 * M, 3000, 50000, 400 * M, 100},
         2684 * M,
         0,
         9,
         5},
        {"a round trip a busy machine stretches while confirmations lag: not below nine "
         "tenths of the level",
         {900 * M, 900 * M, 30, 0, 50, 900 * M, 900 * M, 60 * M, 900 * M},
         {900 * M, 900 * M, 200 * M, 0, 0, 0, 340},
         810 * M,
         900 * M,
         31,
         0},
        // Loss.
        {"the link's own loss is no overflow: the base rises slowly",
         {464 * M, 0, 1, 0, 50, 232 * M, 116 * M, 230 * M, 232 * M},
         {463 * M, 464 * M, 452 * M, 376, 35844, 400 * M, 55},
         928 * M,
         0,
         2,
         5},
        {"loss above the base by more than the margin: cut to what arrived",
         {1000 * M, 950 * M, 40, 10, 50, 1000 * M, 1000 * M, 940 * M, 1000 * M},
         {1000 * M, 1000 * M, 940 * M, 5000, 95000, 930 * M, 60},
         893 * M,
         940 * M,
         0,
         15},
        {"acknowledgements that pause: the cut goes to what the receivers measured",
         {1000 * M, 950 * M, 40, 0, 50, 1000 * M, 1000 * M, 0, 1000 * M},
         {1000 * M, 1000 * M, 0, 8000, 80000, 940 * M, 60},
         893 * M,
         940 * M,
         0,
         5},
        {"a window without a new report keeps the base and cuts nothing",
         {1000 * M, 950 * M, 40, 10, 50, 1000 * M, 1000 * M, 1000 * M, 1000 * M},
         {1000 * M, 1000 * M, 0, 0, 0, 940 * M, 60},
         1000 * M,
         950 * M,
         41,
         10},
        // A busy machine.
        {"a busy machine that could not use its room keeps the rate",
         {1000 * M, 900 * M, 30, 0, 50, 500 * M, 500 * M, 480 * M, 1000 * M},
         {500 * M, 1000 * M, 480 * M, 0, 40000, 480 * M, 60},
         1000 * M,
         900 * M,
         31,
         0},
        {"a busy machine stretching the round trip while all arrives: held, not cut",
         {1000 * M, 900 * M, 30, 0, 50, 1000 * M, 1000 * M, 1000 * M, 1000 * M},
         {1000 * M, 1000 * M, 1000 * M, 0, 0, 1000 * M, 120},
         1000 * M,
         900 * M,
         31,
         0},
        {"a cap that held the sessions leaves the rate where it was",
         {2000 * M, 900 * M, 30, 0, 50, 500 * M, 500 * M, 495 * M, 500 * M},
         {500 * M, 500 * M, 495 * M, 0, 1, 495 * M, 55},
         2000 * M,
         900 * M,
         31,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SharedRate next = NextSharedRate(c.shared, c.window);
        EXPECT_EQ(next.rate, c.rate);
        EXPECT_EQ(next.level, c.level);
        EXPECT_EQ(next.calm, c.calm);
        EXPECT_EQ(next.baseLoss, c.baseLoss);
        EXPECT_EQ(next.sent1, c.window.sent > 0 ? c.window.sent : c.shared.sent1);
    }
}

// Where a pool starts when its first session joins.
TEST(RateShare, APoolStartsFromWhatItFound) {
    constexpr int64_t M = 1000000;
    constexpr int64_t S = kProtocolStartRate;
    struct {
        const char* what;
        SharedRate shared;  // rate, level, calm, base loss, ..., peak
        int sessions;
        int64_t rate;
    } cases[] = {
        {"a new pool: four sessions' start at least", {}, 1, 4 * S},
        {"a new pool for more sessions: their start", {}, 8, 8 * S},
        {"the link found full: the rate it has", {940 * M, 990 * M, 40}, 1, 940 * M},
        {"doubled past what the receivers took: that",
         {1600 * M, 0, 9, 0, 50, 1600 * M, 800 * M, 900 * M, 1600 * M, 0, 950 * M},
         1,
         950 * M},
        {"never below the start",
         {1600 * M, 0, 9, 0, 50, 1600 * M, 800 * M, 10 * M, 1600 * M, 0, 20 * M},
         1,
         4 * S},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SharedRate next = RestartRate(c.shared, c.sessions);
        EXPECT_EQ(next.rate, c.rate);
        // A level the link was not found at stands at where it starts.
        EXPECT_EQ(next.level, c.shared.level != 0 || c.shared.rate == 0 ? c.shared.level : c.rate);
    }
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
        {"/dl", "/", std::string(600, 'n'), 1, nullptr},
        {"/dl", "/" + std::string(500, 'p') + "/", "f", 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " | " + c.name.substr(0, 20));
        std::string target = "untouched";
        const bool ok = DownloadTarget(c.folder, c.path, c.name, c.type, "f12", &target);
        EXPECT_EQ(ok, c.target != nullptr);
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
        EXPECT_EQ(CUtilTransfer::SessionsAtOnce(c.segment, c.direction, c.cap), c.sessions);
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
    EXPECT_FALSE(CUtilTransfer::GetMaxMinSegmentID(list, &low, &high));
    list = {segment("s2", 2), nullptr, segment("s0", 0), segment("s1", 1)};
    ASSERT_TRUE(CUtilTransfer::GetMaxMinSegmentID(list, &low, &high));
    EXPECT_EQ(low, "s0");
    EXPECT_EQ(high, "s2");
    DestroySegmentList(list);
    list = {segment("a", 1), segment("b", 1), segment("c", 1)};
    ASSERT_TRUE(CUtilTransfer::GetMaxMinSegmentID(list, &low, &high));
    EXPECT_EQ(low, "a") << "equal indices: the first lowest";
    EXPECT_EQ(high, "c") << "and the last highest";
    DestroySegmentList(list);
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
        Current(2);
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
    SegmentSession session{&task};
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

TEST_F(AdapterTest, DownloadDataGoesToAPrivateTemporaryFile) {
    const std::string temp = dir + "src.binf7.norix";
    EXPECT_EQ(IO_Open_Receive("s2", 2, &session), nullptr) << "rb+ makes no file";
    EXPECT_FALSE(Exists(temp));
    ASSERT_EQ(IO_Create("s2", 30, 0, &session), 0);
    EXPECT_EQ(PermissionsOf(temp), 0600 & ~static_cast<int>(CurrentUmask()))
        << "the recorded mode comes only after verification";
    void* handle = IO_Open_Receive("s2", 2, &session);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(IO_WriteAt(handle, 2, "xyz", 3, &session), 3);
    // Before the close: nothing waits in a stream buffer, so a write the disk refuses
    // fails the write itself, not a close after the segment counted as done.
    EXPECT_EQ(ReadFileBytes(temp), std::string(32, '\0') + "xyz") << "base 30, offset 2";
    EXPECT_EQ(IO_Close(handle, &session), 0);
}

TEST_F(AdapterTest, ResumeFilesLiveBesideTheData) {
    const std::string resume = dir + ".s2.rbm";
    ASSERT_EQ(IO_Create(".s2.rbm", 1, 0x100, &session), 0);
    EXPECT_EQ(PermissionsOf(resume), 0744 & ~static_cast<int>(CurrentUmask()));
    WriteFileBytes(resume, "old contents");
    void* handle = IO_Open_Send(".s2.rbm", 0x101, &session);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(IO_Write(handle, "new", 3, &session), 3);
    EXPECT_EQ(IO_Close(handle, &session), 0);
    EXPECT_EQ(ReadFileBytes(resume), "new") << "0x101 truncates";
    int64_t size = 0;
    EXPECT_EQ(IO_Stat(".s2.rbm", 0x100, &size, &session), 0);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(IO_Delete(".s2.rbm", 0x100, &session), 0);
    EXPECT_FALSE(Exists(resume));
    EXPECT_EQ(IO_Stat(".s2.rbm", 0x100, &size, &session), -1);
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
        t.del = [](const char* p, void* u) {
            Of(u)->calls.push_back("delete " + std::string(p));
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

TEST_F(AdapterTest, CallerSlotsGetFullPathsAndSegmentOffsets) {
    CallerSlots slots;
    const IOHandler_t table = CallerSlots::Table(&slots);
    task.ioHandler = &table;
    file->FileComposition = 4;
    char buffer[8];
    int64_t size = 0;
    EXPECT_EQ(IO_Create("s2", 30, 0, &session), 7);
    EXPECT_EQ(IO_Create(".s2.rbm", 1, 0x100, &session), 7);
    void* handle = IO_Open_Receive("s2", 2, &session);
    EXPECT_EQ(handle, &slots.token);
    EXPECT_EQ(IO_Open_Send(".s2.rbm", 0x100, &session), &slots.token);
    EXPECT_EQ(IO_Seek(handle, 4, SEEK_CUR, &session), 7);
    EXPECT_EQ(IO_Read(handle, buffer, 8, &session), 7);
    EXPECT_EQ(IO_Write(handle, buffer, 5, &session), 7);
    EXPECT_EQ(IO_ReadAt(handle, 3, buffer, 2, &session), 7);
    EXPECT_EQ(IO_WriteAt(handle, 9, buffer, 1, &session), 7);
    EXPECT_EQ(IO_Close(handle, &session), 7);
    EXPECT_EQ(IO_Delete(".s2.rbm", 0x100, &session), 7);
    // The stat slot is empty: the resume file is sized by a plain call.
    WriteFileBytes(dir + ".s2.rbm", "12345");
    EXPECT_EQ(IO_Stat(".s2.rbm", 0x100, &size, &session), 0);
    EXPECT_EQ(size, 5);
    const std::vector<std::string> expected = {
        "create " + dir + "src.binf7.norix 384",
        "create " + dir + ".s2.rbm 484",
        "open " + dir + "src.binf7.norix 4 30",
        "open " + dir + ".s2.rbm 0 0",
        "seek 4 0",
        "read 8",
        "write 5",
        "readAt 3 2",
        "writeAt 9 1",
        "close mine",
        "delete " + dir + ".s2.rbm",
    };
    EXPECT_EQ(slots.calls, expected);
}

TEST(ProtocolEvents, OverloadReachesTheLastOpenedHandlesMonitor) {
    NRXHandle_t* handle = NRXC_Open(0, "127.0.0.1", 1);
    ASSERT_NE(handle, nullptr);
    static std::vector<int> heard;
    heard.clear();
    handle->notifier.store([](void*, int event, void*, void*) {
        heard.push_back(event);
        return 0;
    });
    handle->ioMonitor = std::make_unique<CIOMonitor>(handle, *handle->clock);
    EXPECT_EQ(Zelt_EventCallback(nullptr, 3, nullptr, nullptr), 0);
    EXPECT_TRUE(heard.empty()) << "only event 4 is an overload";
    int32_t speed = 1234;
    EXPECT_EQ(Zelt_EventCallback(nullptr, 4, &speed, nullptr), 0);
    EXPECT_EQ(Zelt_EventCallback(nullptr, 4, nullptr, nullptr), 0);
    EXPECT_EQ(heard, (std::vector<int>{NRXEVT_IO_OVERLOAD, NRXEVT_IO_OVERLOAD}));
    NRXC_Close(handle);
}
