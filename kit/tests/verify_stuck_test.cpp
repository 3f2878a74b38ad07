// A download's verification stuck in a system call: the open of its data for the digest
// waits, through the nrx_stall_open library this test runs under, for a writer of a FIFO
// that only the test opens, as on a disk that does not answer. The session's end answers
// within its bound and a new session comes up at once; once the thread comes back it stores,
// moves and tells nothing, and the next session verifies the file. The same stall holds a
// container's unpacking between its check and its first open after it, for the container to
// be swapped there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>

#include "FileBytes.h"
#include "HeldOpens.h"
#include "KitApiFixture.h"
#include "Poll.h"
#include "StuckLimits.h"
#include "TempDir.h"
#include "compat/file.h"
#include "file_identity.h"
#include "filemem/RecordStates.h"
#include "mfile_format.h"
#include "store/CSqlOperator.h"
#include "verify/VerifyFiles.h"

using namespace Norix;
namespace fs = std::filesystem;

namespace {

constexpr char kHelloMd5[] = "5D41402ABC4B2A76B9719D911017C592";
constexpr int kMd5 = 1;

class VerifyStuckTest : public kittest::KitApiTest {
protected:
    VerifyStuckTest() {
        setenv("NRX_STALL_OPEN_MARK", "stall-on-open", 1);
        setenv("NRX_STALL_OPEN_FIFO", fifo.c_str(), 1);
    }
    ~VerifyStuckTest() override {
        Release();
        unsetenv("NRX_STALL_OPEN_FIFO");
    }

    // A store holding one download in state 4 whose data (its MD5 on the record) waits for
    // its check.
    void StoreReceivedDownload(const std::string& data = "hello", int composition = 0) {
        ASSERT_TRUE(CSqlOperator::CreateDBTables(db));
        fs::create_directories(fs::path(finalPath).parent_path());
        const std::string temp = DownloadTempPath(finalPath, kId);
        ASSERT_TRUE(nrx::test::WriteFileBytes(temp, data));
        char md5[64];
        ASSERT_EQ(file_md5(temp.c_str(), md5, sizeof md5), 0);
        NRXFile_t* record = NewFileInfo();
        record->File_ID = kId;
        record->FileName = fs::path(finalPath).filename();
        record->FileType = kFileTypeRegular;
        record->FileComposition = composition;
        record->FileSize = data.size();
        record->FilePath_Abs = finalPath;
        record->DigestMethod = kMd5;
        record->Digest = md5;
        record->Pkg_ID = "pkg-1";
        record->Project_ID = "project-1";
        record->FileState = kFileTransferred;
        record->PartialIdentity = varn::IdentifyFile(DownloadTempPath(finalPath, kId).c_str());
        NRXSegment_t* segment = NewSegmentInfo();
        segment->Segment_ID = "segment-1";
        segment->SegState = kSegmentDone;
        record->SegmentList.push_back(segment);
        CSqlOperator store;
        store.SetCurrentDatabase(db);
        EXPECT_TRUE(store.AddFileInfo(NRX_DOWNLOAD, record));
        DestroyFile(record);
    }

    // A session on the store, its events heard.
    void BeginSession() {
        ASSERT_EQ(ActiveApp(), 0);
        ASSERT_EQ(NRXC_RegistNotifier(handle, &kittest::EventLog::Notify, &events), 0);
        ASSERT_EQ(NRXC_RegistUsrDB(handle, db.c_str()), 0);
    }

    int StoredState() {
        CSqlOperator store;
        store.SetCurrentDatabase(db);
        NRXFile_t* record = NewFileInfo();
        const int state = store.GetFileInfo(NRX_DOWNLOAD, kId, record) ? record->FileState : -1;
        DestroyFile(record);
        return state;
    }

    int VerdictsHeard() {
        int verdicts = 0;
        for (const kittest::Heard& h : events.WaitUntil([](const auto&) { return true; }))
            verdicts += h.event == NRXEVT_DOWNLOAD_VERIFIED || h.event == NRXEVT_DOWNLOAD_STOP;
        return verdicts;
    }

    // Lets the stuck open go on once it waits on the FIFO (the mark comes just before); the
    // next one waits again.
    void ReleaseOne() { EXPECT_TRUE(nrx::test::ReleaseHeldOpen(fifo)); }

    // Until an open waits; false when none comes.
    bool Stuck() {
        const bool stuck = nrx::test::PollUntil([&] { return fs::exists(fifo + ".waiting"); });
        fs::remove(fifo + ".waiting");
        return stuck;
    }

    // Lets a stuck open go on; later ones do not wait.
    void Release() { nrx::test::StopHoldingOpens(fifo); }

    static constexpr char kId[] = "download-1";
    nrx::test::TempDir dir;
    const std::string db = dir.path() + "/file_record.db";
    const std::string fifo = dir.path() + "/release";
    const std::string finalPath = dir.path() + "/downloads/stall-on-open.txt";
};

TEST_F(VerifyStuckTest, TheSessionEndsWithinItsBoundAndTheThreadBackLaterTouchesNothingOfIt) {
    StoreReceivedDownload();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    BeginSession();
    ASSERT_TRUE(nrx::test::PollUntil([&] { return fs::exists(fifo + ".waiting"); }));

    const auto start = std::chrono::steady_clock::now();
    std::future<int> closed =
        std::async(std::launch::async, [&] { return NRXC_CloseActiveApp(handle); });
    if (closed.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the session's end waits for the stuck verification";
        Release();
    }
    EXPECT_EQ(closed.get(), NRX_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, nrx::test::kStuckLimit);
    ASSERT_EQ(ActiveApp(), 0) << "the handle serves a new session at once";
    ASSERT_EQ(NRXC_CloseActiveApp(handle), NRX_OK);

    // The thread comes back: its data is intact, and still it stores, moves and tells
    // nothing (sanitizer builds see any use of what the session freed).
    Release();
    EXPECT_FALSE(nrx::test::PollUntil(
        [&] { return !fs::exists(DownloadTempPath(finalPath, kId)) || VerdictsHeard() > 0; },
        std::chrono::seconds(1)));
    EXPECT_EQ(StoredState(), kFileTransferred);
    EXPECT_EQ(VerdictsHeard(), 0);

    BeginSession();
    events.WaitFor(NRXEVT_DOWNLOAD_VERIFIED);
    EXPECT_EQ(StoredState(), kFileFinished);
    EXPECT_EQ(nrx::test::ReadFileBytes(finalPath), "hello");
    EXPECT_EQ(nrx::test::EntryNames(fs::path(finalPath).parent_path()),
              std::set<std::string>{"stall-on-open.txt"});
    EXPECT_EQ(VerdictsHeard(), 1);
}

// A received container swapped for another of the same size between its check and its
// unpacking (held at the first open after the check: the container's own in a kit that
// unpacked by name): the members unpacked are those of the container checked, and the file
// put in its place stays.
TEST_F(VerifyStuckTest, AContainerSwappedAfterItsCheckIsUnpackedAsChecked) {
    std::string merged, other;
    ASSERT_TRUE(varn::EncodeMergedHeader({{"member.txt", 3, 0644}}, &merged));
    const struct {
        const char* what;
        int composition;
        std::string checked, swapped;
    } cases[] = {
        {"append container", kCompositionAppendV2, "/member.txt*3*|?AAA", "/member.txt*3*|?BBB"},
        {"merged entry", kCompositionMergedEntry, merged + "AAA", merged + "BBB"},
    };
    int verdicts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string downloads = fs::path(finalPath).parent_path();
        fs::remove_all(downloads);
        fs::remove(db);
        StoreReceivedDownload(c.checked, c.composition);
        // Written where nothing stalls, then renamed into the container's place.
        const std::string swap = dir.path() + "/swap";
        ASSERT_TRUE(nrx::test::WriteFileBytes(swap, c.swapped));
        // A mark the last case's opens left after the release would read as a stall now.
        fs::remove(fifo + ".waiting");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        BeginSession();
        ASSERT_TRUE(Stuck()) << "the check's open";
        ReleaseOne();
        ASSERT_TRUE(Stuck()) << "the unpacking's first open";
        ASSERT_EQ(rename(swap.c_str(), DownloadTempPath(finalPath, kId).c_str()), 0);
        Release();
        ++verdicts;
        const std::vector<kittest::Heard> heard =
            events.WaitUntil([&](const std::vector<kittest::Heard>& all) {
                return std::count_if(all.begin(), all.end(), [](const kittest::Heard& h) {
                           return h.event == NRXEVT_DOWNLOAD_VERIFIED ||
                                  h.event == NRXEVT_DOWNLOAD_STOP;
                       }) == verdicts;
            });
        EXPECT_EQ(heard.back().event, NRXEVT_DOWNLOAD_VERIFIED);
        EXPECT_EQ(nrx::test::ReadFileBytes(downloads + "/member.txt"), "AAA");
        EXPECT_EQ(nrx::test::ReadFileBytes(DownloadTempPath(finalPath, kId)), c.swapped)
            << "not the container received: it stays";
        EXPECT_EQ(nrx::test::EntryNames(downloads),
                  (std::set<std::string>{"member.txt",
                                         fs::path(DownloadTempPath(finalPath, kId)).filename()}));
        ASSERT_EQ(NRXC_CloseActiveApp(handle), NRX_OK);
    }
}

}  // namespace
