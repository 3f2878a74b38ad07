// Upload verification against the development server's segment states, what stays of an
// upload's source, and the start-up pass through the exported interface.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "KitApiFixture.h"
#include "ManualKitClock.h"
#include "Poll.h"
#include "TempDir.h"
#include "base/KitHandle.h"
#include "file_identity.h"
#include "store/CCacheManage.h"
#include "store/CSqlOperator.h"
#include "verify/CVerifyThread.h"
#include "verify/VerifyFiles.h"

using namespace Norix;
using kittest::Heard;
namespace fs = std::filesystem;

namespace {

void WriteAll(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

struct Stored {
    int state = -1;
    std::vector<int> segments;
};

Stored ReadStored(CSqlOperator& store, int direction, const std::string& id) {
    NRXFile_t* record = NewFileInfo();
    Stored out;
    EXPECT_TRUE(store.GetFileInfo(direction, id, record));
    out.state = record->FileState;
    for (const NRXSegment_t* s : record->SegmentList) out.segments.push_back(s->SegState);
    DestroyFile(record);
    return out;
}

bool HasEvent(const std::vector<Heard>& heard, int event, const std::string& id) {
    return std::any_of(heard.begin(), heard.end(),
                       [&](const Heard& h) { return h.event == event && h.info.fileId == id; });
}

// An active session on a server that cuts files into 100-byte segments, with its own
// store and an upload verification thread on a clock the test moves.
class UploadVerifyTest : public kittest::KitApiTest {
protected:
    UploadVerifyTest()
        : KitApiTest(nrx::test::DevServerConfig{{}, false, true, {}, {"--segment-size", "100"}}) {}
    ~UploadVerifyTest() override {
        if (handle) handle->uploadVerifier.reset();
    }

    void SetUp() override {
        ASSERT_EQ(ActiveApp(), 0);
        ASSERT_EQ(NRXC_RegistUsrDB(handle, (dir.path() + "/file_record.db").c_str()), 0);
        // Events straight to the log; no heartbeat.
        handle->notifier = &kittest::EventLog::Notify;
        handle->notifierUser = &events;
        UseVerifier(Norix::kVerifyRetryPause);
    }

    void UseVerifier(std::chrono::milliseconds pause) {
        handle->uploadVerifier.reset();
        handle->uploadVerifier = std::make_unique<CVerifyThread>(handle, NRX_UPLOAD, clock, pause);
    }

    // Creates a package of the files; their ids in order.
    std::vector<std::string> Package(std::vector<FileEntity_t> files) {
        PackageStat_t pkg;
        EXPECT_EQ(NRXC_CreatePackage(handle, "project-1", "t", "n", nullptr, 0, files.data(),
                                     static_cast<int>(files.size()), &pkg),
                  0);
        return FileIdsOf(*handle->restSession, pkg.packageId);
    }

    // A plain file without a path of its own gets a source of its size in the test folder.
    FileEntity_t File(const char* name, int size, int composition = 0,
                      std::string absolutePath = "") {
        if (absolutePath.empty()) {
            absolutePath = dir.path() + "/source-" + std::to_string(++sources);
            WriteAll(absolutePath, std::string(static_cast<size_t>(size), 's'));
        }
        FileEntity_t f;
        std::memset(&f, 0, sizeof f);
        std::snprintf(f.name, sizeof f.name, "%s", name);
        f.type = size > 0 ? 1 : 0;
        f.mode = 420;
        f.size = size;
        f.composition = composition;
        std::snprintf(f.absolutePath, sizeof f.absolutePath, "%s", absolutePath.c_str());
        return f;
    }

    // The file as the upload worker leaves it once all data is sent: its cached record
    // with every segment moved, in state 4, stored.
    void Transferred(const std::string& id) {
        NRXFile_t* record = handle->cache->LoadFile(0, id);
        ASSERT_NE(record, nullptr);
        for (NRXSegment_t* segment : record->SegmentList) segment->SegState = 2;
        record->FileState = 4;
        ASSERT_TRUE(handle->store->PersistentFileInfo(0, record));
    }

    // The sender's segment states as the server keeps them, in segment order.
    void ServerStates(const std::string& id, const std::vector<int>& states) {
        NRXFile_t* record = handle->cache->LoadFile(0, id);
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->SegmentList.size(), states.size());
        for (size_t i = 0; i < states.size(); ++i) {
            std::string answer;
            ASSERT_EQ(handle->restSession->Post(
                          server.BaseUrl() + "/_devserver/segments/" +
                              record->SegmentList[i]->Segment_ID + "/upload_state",
                          "{\"upload_state\":" + std::to_string(states[i]) + "}", &answer),
                      0);
        }
    }

    // How often the server was asked for the file's segment states.
    int StateQueries(const std::string& id) {
        const std::string wanted = "/norix/api/v1/files/" + id + "?";
        int count = 0;
        for (const kittest::Received& r : Requests()) {
            if (r.method == "GET" && r.path.rfind(wanted, 0) == 0 &&
                r.path.find("only_seg=1") != std::string::npos)
                ++count;
        }
        return count;
    }

    // How one file's verification went, in ms of the verifier's clock from its queueing.
    struct Followed {
        std::vector<int64_t> asks;  // each ask for the segment states, as the server saw it
        int event = 0;              // NRXEVT_UPLOAD_VERIFIED or NRXEVT_UPLOAD_STOP
        int code = -1;
        int64_t endedAt = -1;
    };

    // Queues the file and follows its verification to its event, moving the clock to each
    // time the verifier waits for. From settleAt on, the server reports every one of the
    // file's segments as uploaded.
    Followed Follow(const std::string& id, size_t segments, std::chrono::milliseconds settleAt) {
        Followed run;
        const KitClock::TimePoint start = clock.Now();
        const auto since = [&](KitClock::TimePoint t) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
        };
        const auto ended = [&](const Heard& h) {
            return h.info.fileId == id &&
                   (h.event == NRXEVT_UPLOAD_VERIFIED || h.event == NRXEVT_UPLOAD_STOP);
        };
        bool settled = false;
        handle->uploadVerifier->PushTask(id);
        // The first attempt is at once; until it is made, an idle verifier waits for nothing.
        EXPECT_TRUE(nrx::test::PollUntil([&] { return StateQueries(id) > 0; }));
        for (;;) {
            if (!clock.AwaitWaiter()) {
                ADD_FAILURE() << "the verifier waits for nothing";
                return run;
            }
            for (int asked = StateQueries(id); run.asks.size() < static_cast<size_t>(asked);)
                run.asks.push_back(since(clock.Now()));
            if (events.Any(ended)) {
                const std::vector<Heard> heard =
                    events.WaitUntil([](const std::vector<Heard>&) { return true; });
                const Heard& end = *std::find_if(heard.begin(), heard.end(), ended);
                run.event = end.event;
                run.code = end.info.code;
                run.endedAt = since(clock.Now());
                return run;
            }
            const KitClock::TimePoint next = clock.NextDeadline();
            if (next == KitClock::TimePoint::max()) {
                ADD_FAILURE() << "the file is no longer waited for";
                return run;
            }
            // Nothing asks between now and next: the verdict may come at any time before.
            if (!settled && start + settleAt <= next) {
                ServerStates(id, std::vector<int>(segments, 2));
                settled = true;
            }
            clock.Advance(
                std::chrono::duration_cast<std::chrono::milliseconds>(next - clock.Now()));
        }
    }

    nrx::test::TempDir dir;
    kittest::ManualKitClock clock;
    int sources = 0;
};

// Whatever its record says the file is (a zip or append container, which the server's record
// may claim of any file, in the temporary folder or not), the kit made none of them: every
// source stays as it was, links and their targets too.
TEST_F(UploadVerifyTest, ConfirmedFilesAreVerifiedAndEverySourceStays) {
    const fs::path container = fs::path(dir.path()) / "user" / "pack.zip";
    const fs::path source = fs::path(dir.path()) / "own.txt";
    const fs::path linkTarget = fs::path(dir.path()) / "target.bin";
    const fs::path link = fs::path(dir.path()) / "user" / "linked.app";
    const fs::path zip = fs::path(dir.path()) / "bundle.zip";
    WriteAll(container, std::string(300, 'z'));
    WriteAll(zip, std::string(300, 'b'));
    WriteAll(source, std::string(300, 's'));
    WriteAll(linkTarget, std::string(300, 't'));
    ASSERT_EQ(::symlink(linkTarget.c_str(), link.c_str()), 0);

    const std::vector<std::string> ids = Package({
        File("pack.zip", 300, 2, container.string()),  // an append container, says its record
        File("own.txt", 300, 0, source.string()),      // the user's own file
        File("linked.app", 300, 3, link.string()),     // a link
        File("bundle.zip", 300, 1, zip.string()),      // a zip container, says its record
        File("folder", 0),                             // no segments on the server
    });
    for (const std::string& id : ids) {
        Transferred(id);
        if (id != ids[4]) ServerStates(id, {2, 2, 2});
    }
    for (const std::string& id : ids) handle->uploadVerifier->PushTask(id);

    events.WaitUntil([&](const std::vector<Heard>& heard) {
        return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
            return HasEvent(heard, NRXEVT_UPLOAD_VERIFIED, id);
        });
    });
    for (const std::string& id : ids) {
        EXPECT_EQ(ReadStored(*handle->store, 0, id).state, 2);
        EXPECT_EQ(StateQueries(id), 1) << "verified at the first attempt";
    }
    EXPECT_EQ(nrx::test::ReadFileBytes(container.string()), std::string(300, 'z'));
    EXPECT_EQ(nrx::test::ReadFileBytes(source.string()), std::string(300, 's'));
    EXPECT_EQ(nrx::test::ReadFileBytes(zip.string()), std::string(300, 'b'));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(nrx::test::ReadFileBytes(linkTarget.string()), std::string(300, 't'));
}

// A plain file whose source was written after the kit took it up is not verified, even
// with every segment confirmed: it ends stopped with 27 at once, without asking the
// server. One unchanged beside it is verified, and so is one removed once sent.
TEST_F(UploadVerifyTest, ASourceChangedBeforeItsVerificationEndsItWith27) {
    const fs::path changed = fs::path(dir.path()) / "changed.bin";
    const fs::path kept = fs::path(dir.path()) / "kept.bin";
    const fs::path removed = fs::path(dir.path()) / "removed.bin";
    const std::vector<fs::path> paths = {changed, kept, removed};
    std::vector<FileEntity_t> files;
    for (const fs::path& path : paths) {
        WriteAll(path, std::string(300, 's'));
        files.push_back(File(path.filename().c_str(), 300, 0, path.string()));
    }
    const std::vector<std::string> ids = Package(files);
    ASSERT_EQ(ids.size(), paths.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        // Taken up well before the write below, whatever the clock's step.
        const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, paths[i].c_str(), past, 0), 0);
        Transferred(ids[i]);
        NRXFile_t* record = handle->cache->LoadFile(0, ids[i]);
        record->SourceIdentity = varn::IdentifyFile(paths[i].c_str());
        ASSERT_TRUE(handle->store->PersistentFileInfo(0, record));
        ServerStates(ids[i], {2, 2, 2});
    }
    WriteAll(changed, std::string(300, 'x'));
    fs::remove(removed);
    Requests();
    for (const std::string& id : ids) handle->uploadVerifier->PushTask(id);

    const std::vector<Heard> heard = events.WaitUntil([&](const std::vector<Heard>& all) {
        return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
            return HasEvent(all, NRXEVT_UPLOAD_STOP, id) ||
                   HasEvent(all, NRXEVT_UPLOAD_VERIFIED, id);
        });
    });
    for (const Heard& h : heard) {
        if (h.info.fileId == ids[0]) {
            EXPECT_EQ(h.info.code, NRX_E_SOURCE_CHANGED);
        }
    }
    EXPECT_FALSE(HasEvent(heard, NRXEVT_UPLOAD_VERIFIED, ids[0]));
    EXPECT_EQ(ReadStored(*handle->store, 0, ids[0]).state, 3);
    EXPECT_EQ(StateQueries(ids[0]), 0);
    for (const std::string& id : {ids[1], ids[2]}) {
        EXPECT_TRUE(HasEvent(heard, NRXEVT_UPLOAD_VERIFIED, id));
        EXPECT_EQ(ReadStored(*handle->store, 0, id).state, 2);
    }
}

// While the server records a segment or checks the file, it is asked again after pauses
// that start short and double to a second at most, however long that takes: its verdict is
// seen within a second. A segment it reports as lost gets five counted attempts, the
// written pause apart.
TEST_F(UploadVerifyTest, VerificationFollowsTheServersAnswerClosely) {
    const std::chrono::milliseconds never = std::chrono::hours(24);
    struct Row {
        const char* what;
        std::vector<int> states;  // what the server reports until its verdict
        std::chrono::milliseconds verdictAt;
        int event;
        std::vector<int64_t> asks;
    } rows[] = {
        {"checked for 0.3 s",
         {2, 1, 2},
         std::chrono::milliseconds(300),
         NRXEVT_UPLOAD_VERIFIED,
         {0, 50, 150, 350}},
        {"checked for 2 s",
         {2, 1, 2},
         std::chrono::seconds(2),
         NRXEVT_UPLOAD_VERIFIED,
         {0, 50, 150, 350, 750, 1550, 2550}},
        {"checked for 7 s",
         {2, 1, 2},
         std::chrono::seconds(7),
         NRXEVT_UPLOAD_VERIFIED,
         {0, 50, 150, 350, 750, 1550, 2550, 3550, 4550, 5550, 6550, 7550}},
        {"recorded after 2 s",
         {2, 0, 2},
         std::chrono::seconds(2),
         NRXEVT_UPLOAD_VERIFIED,
         {0, 50, 150, 350, 750, 1550, 2550}},
        {"lost", {2, 4, 2}, never, NRXEVT_UPLOAD_STOP, {0, 5000, 10000, 15000, 20000, 25000}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string id = Package({File("a.bin", 300)})[0];
        Transferred(id);
        ServerStates(id, row.states);
        const Followed run = Follow(id, row.states.size(), row.verdictAt);
        EXPECT_EQ(run.asks, row.asks);
        EXPECT_EQ(run.event, row.event);
        ASSERT_FALSE(run.asks.empty());
        EXPECT_EQ(run.endedAt, run.asks.back());
        if (row.event == NRXEVT_UPLOAD_VERIFIED) {
            EXPECT_EQ(run.code, 0);
            EXPECT_LE(run.endedAt - row.verdictAt.count(), 1000)
                << "within a second of the verdict";
            EXPECT_EQ(ReadStored(*handle->store, 0, id).state, 2);
        } else {
            EXPECT_EQ(run.code, NRX_E_VERIFY_FAILED);
            // The walk stops at the first segment that is not done; it takes the server's
            // state.
            const Stored stored = ReadStored(*handle->store, 0, id);
            EXPECT_EQ(stored.state, 3);
            EXPECT_EQ(stored.segments, (std::vector<int>{2, 4, 2}));
        }
    }
}

// A server killed between the end of a segment's session here and its own record of it
// never records it: once it has said "not uploaded" for longer than a session takes to
// end there, the attempts count and the file ends stopped, to be sent again.
TEST_F(UploadVerifyTest, ASegmentTheServerNeverRecordsEndsOnceItsRecordTimeIsOver) {
    const std::string id = Package({File("a.bin", 300)})[0];
    Transferred(id);
    ServerStates(id, {2, 0, 2});

    const Followed run = Follow(id, 3, std::chrono::hours(24));
    EXPECT_EQ(run.event, NRXEVT_UPLOAD_STOP);
    EXPECT_EQ(run.code, NRX_E_VERIFY_FAILED);
    // Asked at most a second apart until the record time is over, then five counted
    // attempts the written pause apart.
    const auto over = std::find_if(run.asks.begin(), run.asks.end(), [](int64_t at) {
        return at >= std::chrono::milliseconds(Norix::kServerRecordTime).count();
    });
    ASSERT_EQ(run.asks.end() - over, 6);
    for (auto ask = run.asks.begin() + 1; ask != run.asks.end(); ++ask)
        EXPECT_EQ(*ask - ask[-1] <= 1000, ask <= over) << "ask at " << *ask << " ms";
    for (auto ask = over + 1; ask != run.asks.end(); ++ask) EXPECT_EQ(*ask - ask[-1], 5000);
    const Stored stored = ReadStored(*handle->store, 0, id);
    EXPECT_EQ(stored.state, 3);
    EXPECT_EQ(stored.segments, (std::vector<int>{2, 0, 2}));
}

TEST_F(UploadVerifyTest, AWaitingFileHoldsUpNoOtherAndAStopEndsItsWaitQuietly) {
    // Between two attempts on one file lies an hour.
    UseVerifier(std::chrono::hours(1));
    const std::vector<std::string> ids = Package({File("slow.bin", 300), File("quick.bin", 300)});
    for (const std::string& id : ids) Transferred(id);
    ServerStates(ids[0], {2, 1, 2});
    ServerStates(ids[1], {2, 2, 2});
    handle->uploadVerifier->PushTask(ids[0]);
    handle->uploadVerifier->PushTask(ids[1]);

    const std::vector<Heard> heard = events.WaitFor(NRXEVT_UPLOAD_VERIFIED);
    EXPECT_EQ(heard.back().info.fileId, ids[1]);
    EXPECT_EQ(StateQueries(ids[0]), 1);

    // The stop ends the hour's wait; the waiting file raises nothing and stays transferred.
    handle->uploadVerifier.reset();
    const std::vector<Heard> after =
        events.WaitUntil([](const std::vector<Heard>&) { return true; });
    EXPECT_EQ(after.size(), heard.size());
    EXPECT_EQ(ReadStored(*handle->store, 0, ids[0]).state, 4);
}

using RegistStoreTest = kittest::KitApiTest;

// NRXC_RegistUsrDB on a store a killed run left behind, through the exported calls.
TEST_F(RegistStoreTest, TakesUpWhatAKilledRunLeft) {
    nrx::test::TempDir dir;
    const std::string db = dir.path() + "/file_record.db";
    const fs::path finalPath = fs::path(dir.path()) / "down" / "report.pdf";
    WriteAll(DownloadTempPath(finalPath.string(), "dl"), "hello");
    ASSERT_TRUE(CSqlOperator::CreateDBTables(db));
    {
        CSqlOperator before;
        before.SetCurrentDatabase(db);
        NRXFile_t* received = NewFileInfo();
        received->File_ID = "dl";
        received->FileType = 1;
        received->FileSize = 5;
        received->FilePath_Abs = finalPath.string();
        received->DigestMethod = 1;
        received->Digest = "5D41402ABC4B2A76B9719D911017C592";
        received->FileState = 4;
        // The data as the killed run's worker left it.
        received->PartialIdentity =
            varn::IdentifyFile(DownloadTempPath(finalPath.string(), "dl").c_str());
        ASSERT_TRUE(before.AddFileInfo(1, received));
        DestroyFile(received);
        NRXFile_t* sending = NewFileInfo();
        sending->File_ID = "up";
        sending->FileType = 1;
        sending->FileState = 1;
        ASSERT_TRUE(before.AddFileInfo(0, sending));
        DestroyFile(sending);
        ASSERT_TRUE(before.AddSegmentInfo(0, "up-0", 0, 100, 1, "up"));
        ASSERT_TRUE(before.AddSegmentInfo(0, "up-1", 1, 100, 2, "up"));
    }

    // Without its verification threads the session cannot take up the store.
    ASSERT_EQ(ActiveApp(), 0);
    EXPECT_NE(handle->uploadVerifier, nullptr);
    handle->downloadVerifier.reset();
    EXPECT_EQ(NRXC_RegistUsrDB(handle, db.c_str()), NRX_E_PART_MISSING);

    ASSERT_EQ(ActiveApp(), 0);
    ASSERT_EQ(NRXC_RegistNotifier(handle, &kittest::EventLog::Notify, &events), 0);
    ASSERT_EQ(NRXC_RegistUsrDB(handle, db.c_str()), 0);
    const Heard verified = events.WaitFor(NRXEVT_DOWNLOAD_VERIFIED).back();
    EXPECT_STREQ(verified.info.fileId, "dl");
    std::ifstream in(finalPath, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");

    CSqlOperator after;
    after.SetCurrentDatabase(db);
    EXPECT_EQ(ReadStored(after, 1, "dl").state, 2);
    const Stored cut = ReadStored(after, 0, "up");
    EXPECT_EQ(cut.state, 3);
    EXPECT_EQ(cut.segments, (std::vector<int>{3, 2}));
}

}  // namespace
