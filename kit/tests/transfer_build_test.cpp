// Building transfer tasks, their refusals, progress figures and resets, against the
// development server's REST API; no segment moves here.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <shared_mutex>
#include <thread>

#include "TransferFixture.h"
#include "base/KitHandle.h"
#include "engine/SegmentDigest.h"
#include "file_identity.h"
#include "store/CCacheManage.h"
#include "store/CSqlOperator.h"
#include "verify/CVerifyThread.h"

using namespace Norix;
using kittest::PathExists;
using kittest::TransferTest;

namespace {

using TransferBuildTest = TransferTest;

bool ReceivedCall(const std::vector<std::string>& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Every path below root, folders included, except those under skip.
std::vector<std::string> Tree(const std::string& root) {
    std::vector<std::string> out;
    DIR* dir = opendir(root.c_str());
    if (!dir) return out;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = root + "/" + name;
        out.push_back(path);
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            for (const std::string& below : Tree(path)) out.push_back(below);
        }
    }
    closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

IOHandler_t FullTable() {
    IOHandler_t table{};
    table.open = [](const char*, int, int64_t, void*) -> void* { return nullptr; };
    table.close = [](void*, void*) { return 0; };
    table.read = [](void*, void*, int, void*) { return 0; };
    table.write = [](void*, const void*, int, void*) { return 0; };
    table.seek = [](void*, int64_t, int, void*) { return 0; };
    table.readAt = [](void*, int64_t, void*, int, void*) { return 0; };
    table.writeAt = [](void*, int64_t, const void*, int, void*) { return 0; };
    return table;
}

}  // namespace

TEST_F(TransferBuildTest, RefusalsLeaveNoTaskListed) {
    const std::string real = Source("real.bin", 5000, 1);
    const std::string gone = Source("gone.bin", 5000, 2);
    const std::string resized = Source("resized.bin", 5000, 3);
    const std::vector<std::string> ids =
        Package({FileEntry(real), FileEntry(gone), FileEntry(resized)});
    ASSERT_EQ(ids.size(), 3u);
    // Sources that changed after the package was made.
    ASSERT_EQ(unlink(gone.c_str()), 0);
    ASSERT_EQ(truncate(resized.c_str(), 4999), 0);

    EXPECT_EQ(NRXC_SendFile(handle, nullptr, 1), NRX_E_BAD_ARG);
    EXPECT_EQ(NRXC_ReceiveFile(handle, ids[0].c_str(), nullptr, 1), NRX_E_BAD_ARG);
    EXPECT_EQ(NRXC_ReceiveFile(handle, ids[0].c_str(), "", 1), NRX_E_BAD_ARG);
    EXPECT_EQ(NRXC_SendFile(handle, ids[1].c_str(), 1), NRX_E_FILE_RECORD) << "source missing";
    EXPECT_EQ(NRXC_SendFile(handle, ids[2].c_str(), 1), NRX_E_FILE_RECORD) << "size differs";
    EXPECT_EQ(NRXC_SendFile(handle, "f999999", 1), NRX_E_SERVER_BASE + 112) << "no such file";
    EXPECT_EQ(NRXC_GetLastError(handle), NRX_E_SERVER_BASE + 112);

    // A build of the file in progress elsewhere.
    ASSERT_TRUE(Engine(NRX_UPLOAD).Connects().Connect(ids[0]));
    EXPECT_EQ(NRXC_SendFile(handle, ids[0].c_str(), 1), NRX_E_PREPARING);
    Engine(NRX_UPLOAD).Connects().CloseConnect(ids[0]);

    FaultErrno("POST", "files/{id}/transfer", 1, 130);
    EXPECT_EQ(NRXC_SendFile(handle, ids[0].c_str(), 1), NRX_E_SERVER_BASE + 130);
    EXPECT_EQ(Engine(NRX_UPLOAD).TotalTask(), 0);
    EXPECT_EQ(Engine(NRX_DOWNLOAD).TotalTask(), 0);
    EXPECT_TRUE(FileEvents(ids[0]).empty());
}

TEST_F(TransferBuildTest, SeventhTransferOfADirectionAnswersNine) {
    std::vector<FileEntity_t> entries;
    for (int i = 0; i < 7; ++i)
        entries.push_back(FileEntry(Source("s" + std::to_string(i), 100, 10 + i)));
    const std::vector<std::string> ids = Package(entries);
    ASSERT_EQ(ids.size(), 7u);
    CUtilTransfer& up = Engine(NRX_UPLOAD);
    std::vector<HTransferTask_t*> tasks;
    for (int i = 0; i < 6; ++i) {
        int rc = -1;
        tasks.push_back(up.BuildTransferTask(&rc, ids[i], ""));
        ASSERT_NE(tasks.back(), nullptr) << i;
        EXPECT_EQ(rc, 0);
        if (i == 0) {
            EXPECT_EQ(NRXC_SendFile(handle, ids[0].c_str(), 1), NRX_E_TASK_LISTED);
            IOHandler_t table = FullTable();
            EXPECT_EQ(NRXC_SetIOCallbacks(handle, NRX_UPLOAD, &table), NRX_E_BAD_ARG)
                << "no table change while a task is listed";
            EXPECT_EQ(handle->uploadIO, nullptr);
        }
    }
    EXPECT_EQ(NRXC_SendFile(handle, ids[6].c_str(), 1), NRX_E_TASK_LIMIT);
    int rc = -1;
    EXPECT_EQ(up.BuildTransferTask(&rc, ids[6], ""), nullptr);
    EXPECT_EQ(rc, NRX_E_TASK_LIMIT) << "checked again when the task is listed";
    // Downloads are counted apart: this one gets as far as the server's segment list.
    EXPECT_EQ(NRXC_ReceiveFile(handle, ids[0].c_str(), downloads.c_str(), 1),
              NRX_E_SENDER_INCOMPLETE);

    // Tasks stopped before they run move nothing and end with event 17, code 0.
    EXPECT_EQ(NRXC_StopSendFile(handle, ids[0].c_str()), 0);
    up.StopAllTransferring();
    for (HTransferTask_t* task : tasks) EXPECT_EQ(up.Transferring(task), 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(FileEvents(ids[i]), std::vector<std::string>{"17:0"});
    EXPECT_EQ(up.TotalTask(), 0);
    IOHandler_t table = FullTable();
    EXPECT_EQ(NRXC_SetIOCallbacks(handle, NRX_UPLOAD, &table), 0);
    EXPECT_NE(handle->uploadIO, nullptr);
}

TEST_F(TransferBuildTest, ASecondBuildIsRefusedAndAStopEndsTheFirstWith15) {
    const std::string id = Package({FileEntry(Source("a.bin", 100, 3))}).at(0);
    FaultDelay("POST", "files/{id}/transfer", 1, 1500);
    Since();
    int rc = -1;
    HTransferTask_t* task = reinterpret_cast<HTransferTask_t*>(1);
    std::thread first([&] { task = Engine(NRX_UPLOAD).BuildTransferTask(&rc, id, ""); });
    // The first build waits inside its transfer-session request.
    const std::string call = "POST /norix/api/v1/files/" + id + "/transfer";
    for (bool seen = false; !seen;) {
        for (const kittest::Received& r : Requests())
            seen = seen || r.method + " " + r.path == call;
    }
    EXPECT_EQ(NRXC_SendFile(handle, id.c_str(), 1), NRX_E_PREPARING);
    EXPECT_EQ(NRXC_StopSendFile(handle, id.c_str()), 0) << "no task yet: returns at once";
    first.join();
    EXPECT_EQ(task, nullptr);
    EXPECT_EQ(rc, NRX_E_STOPPED_EARLY);
    EXPECT_EQ(Engine(NRX_UPLOAD).TotalTask(), 0);
    // Nothing was left behind: the file builds again.
    task = Engine(NRX_UPLOAD).BuildTransferTask(&rc, id, "");
    ASSERT_NE(task, nullptr);
    Engine(NRX_UPLOAD).StopAllTransferring();
    EXPECT_EQ(Engine(NRX_UPLOAD).Transferring(task), 0);
}

TEST_F(TransferBuildTest, AFileTheServerHoldsWholeGoesToVerificationAndInStateFourIsLeftAlone) {
    const std::string id = Package({FileEntry(Source("whole.bin", 8192, 4))}).at(0);
    // Known here as not sent, while the server has every segment already.
    ASSERT_NE(handle->cache->LoadFile(NRX_UPLOAD, id), nullptr);
    for (const std::string& segment : SegmentIds(id)) SetUploadState(segment, 2);
    // The verification thread waits, so that the file stays in state 4 meanwhile.
    CVerifyThread& verifier = *handle->uploadVerifier;
    verifier.StopThread();
    verifier.Wait();
    // An entry of the file waits already (left from an earlier run of it): the build's
    // entry goes beside it.
    verifier.PushTask(id);
    Calls();
    EXPECT_EQ(NRXC_SendFile(handle, id.c_str(), 1), NRX_E_ALL_TRANSFERRED);
    EXPECT_TRUE(ReceivedCall(Calls(), "POST files/" + id + "/transfer"));
    kittest::FilePtr stored = Stored(NRX_UPLOAD, id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->FileState, 4);
    for (const NRXSegment_t* s : stored->SegmentList) EXPECT_EQ(s->SegState, 2);
    EXPECT_EQ(verifier.QueuedTasks(), 2u);

    // Its verification is cut off. Found in state 4, the file is answered 23 and nothing
    // else: no request, nothing queued.
    verifier.ClearTasks();
    EXPECT_EQ(NRXC_SendFile(handle, id.c_str(), 1), NRX_E_ALL_TRANSFERRED);
    EXPECT_FALSE(ReceivedCall(Calls(), "POST files/" + id + "/transfer"));
    EXPECT_EQ(verifier.QueuedTasks(), 0u);
    EXPECT_EQ(Stored(NRX_UPLOAD, id)->FileState, 4);
    // The next registration of the store queues it again.
    const std::string store = folder.path() + "/file_record.db";
    ASSERT_EQ(NRXC_RegistUsrDB(handle, store.c_str()), 0);
    EXPECT_EQ(verifier.QueuedTasks(), 1u);
    ASSERT_EQ(verifier.StartThread(), 0);
    EXPECT_EQ(WaitFileEvent(id, NRXEVT_UPLOAD_VERIFIED), std::vector<std::string>{"19:0"});
    EXPECT_EQ(Stored(NRX_UPLOAD, id)->FileState, 2);
    EXPECT_EQ(NRXC_SendFile(handle, id.c_str(), 1), NRX_E_FINISHED);
}

TEST_F(TransferBuildTest, AWorkerFindingItsFileThroughRaises18AndHandsNothingOver) {
    const std::vector<std::string> ids =
        Package({FileEntry(Source("t4.bin", 100, 12)), FileEntry(Source("t2.bin", 100, 13))});
    ASSERT_EQ(ids.size(), 2u);
    CVerifyThread& verifier = *handle->uploadVerifier;
    verifier.StopThread();
    verifier.Wait();
    const int states[] = {4, 2};  // transferred or finished meanwhile
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(states[i]);
        int rc = -1;
        HTransferTask_t* task = Engine(NRX_UPLOAD).BuildTransferTask(&rc, ids[i], "");
        ASSERT_NE(task, nullptr) << rc;
        {
            std::unique_lock<std::shared_mutex> lock(task->file->Lock);
            task->file->FileState = states[i];
        }
        EXPECT_EQ(Engine(NRX_UPLOAD).Transferring(task), 0);
        EXPECT_EQ(FileEvents(ids[i]), std::vector<std::string>{"18:0"});
    }
    EXPECT_EQ(verifier.QueuedTasks(), 0u);
    EXPECT_EQ(Engine(NRX_UPLOAD).TotalTask(), 0);
}

TEST_F(TransferBuildTest, EmptyFilesAndFoldersAreMadeWithoutATransfer) {
    FileEntity_t empty = FileEntry(Source("empty.txt", 0, 0));
    const std::vector<std::string> ids = Package({empty, FolderEntry("docs")});
    ASSERT_EQ(ids.size(), 2u);
    // The folder's finishing request fails: that is only logged.
    FaultErrno("POST", "files/{id}/transfer", 1, 120);
    Calls();
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), 1),
                  NRX_E_ALL_TRANSFERRED);
        // Raised on the calling thread, before the call returned.
        EXPECT_EQ(FileEvents(id).at(0), "34:0");
        EXPECT_EQ(WaitFileEvent(id, NRXEVT_DOWNLOAD_VERIFIED),
                  (std::vector<std::string>{"34:0", "35:0"}));
    }
    struct stat st;
    ASSERT_EQ(stat((downloads + "/docs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(stat((downloads + "/empty.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0640 & ~CurrentUmask()) << "the recorded mode";
    kittest::FilePtr stored = Stored(NRX_DOWNLOAD, ids[0]);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->FileState, 2);
    EXPECT_EQ(stored->FilePath_Abs, downloads + "/empty.txt");
    // The server hears that the data is complete: one empty transfer request per file,
    // not repeated after a failure other than a time-out.
    const std::vector<kittest::Received> got = Since();
    for (const std::string& id : ids) {
        const auto isFinish = [&](const kittest::Received& r) {
            return r.path == "/norix/api/v1/files/" + id + "/transfer";
        };
        EXPECT_EQ(std::count_if(got.begin(), got.end(), isFinish), 1) << id;
        auto finish = std::find_if(got.begin(), got.end(), isFinish);
        ASSERT_NE(finish, got.end()) << id;
        JsonPtr body = ParseJson(finish->body);
        EXPECT_EQ(cJSON_GetArraySize(Member(body.get(), "segs")), 0);
        EXPECT_EQ(cJSON_GetArraySize(Member(body.get(), "done_segs")), 0);
        EXPECT_STREQ(Member(body.get(), "operation")->valuestring, "download");
    }
}

TEST_F(TransferBuildTest, ADownloadStartsAfreshAndWaitsForTheSender) {
    const std::string id = Package({FileEntry(Source("late.bin", 3 * 4096, 5))}).at(0);
    const std::vector<std::string> segments = SegmentIds(id);
    ASSERT_EQ(segments.size(), 3u);
    // Left over from an attempt whose temporary file is gone.
    for (const std::string& s : segments) std::ofstream(downloads + "/." + s + ".rbm") << "stale";
    EXPECT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), 1), NRX_E_SENDER_INCOMPLETE);
    for (const std::string& s : segments) EXPECT_FALSE(PathExists(downloads + "/." + s + ".rbm"));
    kittest::FilePtr stored = Stored(NRX_DOWNLOAD, id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->FileState, 0);
    EXPECT_TRUE(FileEvents(id).empty());
    EXPECT_EQ(Engine(NRX_DOWNLOAD).TotalTask(), 0);
}

TEST_F(TransferBuildTest, ServerNamesNeverLeaveTheDownloadFolder) {
    nrx::test::TempDir outside;
    ASSERT_EQ(symlink(outside.path().c_str(), (downloads + "/link").c_str()), 0);
    struct {
        std::string path, name, id, segment;
        int result = NRX_E_UNSAFE_NAME;
    } rows[] = {
        {"/../", "x", "", "g1"},
        {"/a/../../", "x", "", "g1"},
        {"/", "../x", "", "g1"},
        {"/", "/tmp/x", "", "g1"},
        {"/..\\\\..\\\\", "x", "", "g1"},
        {"/", "x\\u0000/../../y", "", "g1"},  // the kit sees the name up to the NUL
        {"/" + std::string(600, 'p') + "/", "x", "", "g1", NRX_E_PATH_TOO_LONG},
        {"/", std::string(600, 'n'), "", "g1", NRX_E_PATH_TOO_LONG},
        {"/link/", "x", "", "g1"},
        {"/", "x", "../f1", "g1"},
        {"/", "x", "", "../../g1"},
    };
    int n = 0;
    for (const auto& row : rows) {
        const std::string id = "f" + std::to_string(9000 + n++);
        SCOPED_TRACE(id + " " + row.path.substr(0, 12) + " " + row.name.substr(0, 12));
        const std::string body = "{\"id\":\"" + (row.id.empty() ? id : row.id) +
                                 "\",\"type\":1,\"mode\":420,\"size\":100,\"name\":\"" + row.name +
                                 "\",\"path\":\"" + row.path + "\",\"segments\":[{\"id\":\"" +
                                 row.segment + "\",\"size\":100}]}";
        FaultBody("GET", "files/{id}?with_state", 1, body);
        const int rc = NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), 0);
        if (row.name.find("\\u0000") == std::string::npos) {
            EXPECT_EQ(rc, row.result);
        } else {
            EXPECT_NE(rc, NRX_OK);
        }
    }
    EXPECT_EQ(Tree(downloads), std::vector<std::string>{downloads + "/link"});
    EXPECT_TRUE(Tree(outside.path()).empty());
    // The store and its write-ahead log.
    const std::string store = folder.path() + "/file_record.db";
    const std::vector<std::string> expected = {folder.path() + "/dl", folder.path() + "/dl/link",
                                               store, store + "-shm", store + "-wal"};
    EXPECT_EQ(Tree(folder.path()), expected);
}

// A path in the package that is fine on its own but too long below the caller's folder: the
// call says so before anything is received, and the record it took from the server leaves
// no rows; the same file into a shorter folder goes on from the server's record.
TEST_F(TransferBuildTest, APathTooLongForItsFolderIsRefusedWithNoRows) {
    FileEntity_t entry = FileEntry(Source("f.bin", 100, 3));
    const std::string inPackage = "/" + std::string(140, 'p') + "/" + std::string(150, 'q') + "/";
    std::snprintf(entry.path, sizeof entry.path, "%s", inPackage.c_str());
    FileEntity_t folderEntry = FolderEntry("s");
    std::snprintf(folderEntry.path, sizeof folderEntry.path, "/%s/%s/",
                  std::string(200, 'r').c_str(), std::string(100, 's').c_str());
    const std::vector<std::string> ids = Package({entry, folderEntry});
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_LT(downloads.size(), 200u);
    const std::string deep = downloads + "/" + std::string(209 - downloads.size() - 1, 'd');
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(NRXC_ReceiveFile(handle, id.c_str(), deep.c_str(), 1), NRX_E_PATH_TOO_LONG);
        EXPECT_EQ(NRXC_GetLastError(handle), NRX_E_PATH_TOO_LONG);
        EXPECT_EQ(Stored(NRX_DOWNLOAD, id), nullptr);
        EXPECT_TRUE(FileEvents(id).empty());
    }
    EXPECT_TRUE(Tree(downloads).empty());
    EXPECT_EQ(Engine(NRX_DOWNLOAD).TotalTask(), 0);
    EXPECT_EQ(NRXC_ReceiveFile(handle, ids[0].c_str(), downloads.c_str(), 1),
              NRX_E_SENDER_INCOMPLETE);
    EXPECT_NE(Stored(NRX_DOWNLOAD, ids[0]), nullptr);
}

TEST_F(TransferBuildTest, ProgressFiguresFollowTheRecord) {
    struct Case {
        const char* id;
        int state;
        int64_t start, finish, last;
        uint64_t pause, finishSize, totalBytes, size;
        // expected
        uint64_t done, rate;
        float percent;
        int64_t remaining, elapsed, shownStart;
    } cases[] = {
        {"p1", 0, 0, 0, 0, 0, 0, 0, 1000, 0, 0, 0.0f, 0, 0, 0},
        {"p2", 3, 1000, 0, 1100, 20, 400, 100, 1000, 500, 50, 50.0f, 80, 80, 1000},
        {"p3", 2, 1000, 1010, 1010, 0, 0, 0, 0, 0, 0, 100.0f, 0, 10, 1000},
        {"p4", 4, 1000, 1008, 1008, 0, 1200, 0, 1000, 1000, 1000, 100.0f, 0, 8, 1000},
        {"p5", 3, -5, 0, 5, 0, 100, 0, 1000, 100, 80, 10.0f, 90, 10, 0},
    };
    for (const Case& c : cases) {
        kittest::FilePtr record(NewFileInfo());
        record->File_ID = c.id;
        record->FileType = 1;
        record->FileSize = c.size;
        record->FileState = c.state;
        record->StartTime = c.start;
        record->FinishTime = c.finish;
        record->LastTime = c.last;
        record->TotalPauseTime = c.pause;
        record->FinishSize = c.finishSize;
        record->TotalBytes = c.totalBytes;
        ASSERT_TRUE(handle->store->AddFileInfo(NRX_UPLOAD, record.get()));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        TransferDetail_t d;
        ASSERT_EQ(NRXC_GetFileTransferDetail(handle, NRX_UPLOAD, c.id, &d), 0);
        EXPECT_STREQ(d.fileId, c.id);
        EXPECT_EQ(d.state, c.state);
        EXPECT_EQ(d.bytesDone, c.done);
        EXPECT_EQ(d.bitRate, c.rate);
        EXPECT_FLOAT_EQ(d.percent, c.percent);
        EXPECT_EQ(d.remaining, c.remaining);
        EXPECT_EQ(d.elapsed, c.elapsed);
        EXPECT_EQ(d.startTime, c.shownStart);
    }
    const char* ids[] = {"p1", "p2", "p3"};
    TransferDetail_t details[2];
    int room = 2;
    ASSERT_EQ(NRXC_GetFilesTransferDetail(handle, NRX_UPLOAD, ids, 3, details, &room), 0);
    EXPECT_EQ(room, 2);
    EXPECT_STREQ(details[0].fileId, "p1");
    EXPECT_STREQ(details[1].fileId, "p2");
    const char* unknown[] = {"nowhere", "p1"};
    room = 2;
    ASSERT_EQ(NRXC_GetFilesTransferDetail(handle, NRX_UPLOAD, unknown, 2, details, &room), 0);
    EXPECT_EQ(room, 1) << "only what is found anywhere";
    EXPECT_STREQ(details[0].fileId, "p1");
    FaultErrno("POST", "files_bunch/get", 1, 120);
    room = 2;
    std::memset(details, 0x5a, sizeof details);
    EXPECT_EQ(NRXC_GetFilesTransferDetail(handle, NRX_UPLOAD, unknown, 2, details, &room),
              NRX_E_FILE_RECORD);
    EXPECT_EQ(room, 2) << "left as it was";
    EXPECT_EQ(details[0].state, 0x5a5a5a5a) << "nothing written";
    TransferDetail_t one;
    EXPECT_EQ(NRXC_GetFileTransferDetail(handle, NRX_UPLOAD, "nowhere", &one), NRX_E_FILE_RECORD);
    EXPECT_STREQ(one.fileId, "nowhere");
    EXPECT_EQ(NRXC_GetFileTransferDetail(handle, NRX_UPLOAD, "p1", nullptr), NRX_E_BAD_ARG);
    EXPECT_EQ(NRXC_GetFilesTransferDetail(handle, NRX_UPLOAD, ids, 0, details, &room),
              NRX_E_BAD_ARG);
}

TEST_F(TransferBuildTest, ResetsClearTheStoreOfOneDirectionAndTheTemporaryFile) {
    auto add = [&](int direction, const char* id, int type, const std::string& absPath) {
        kittest::FilePtr record(NewFileInfo());
        record->File_ID = id;
        record->FileType = type;
        record->FileSize = 200;
        record->FilePath_Abs = absPath;
        record->FileState = 3;
        record->StartTime = 100;
        record->LastTime = 200;
        record->FinishSize = 100;
        record->TotalBytes = 50;
        // What stands at the partial file's name now is the kit's own.
        record->PartialIdentity = varn::IdentifyFile((absPath + id + ".norix").c_str());
        NRXSegment_t* segment = NewSegmentInfo();
        segment->Segment_ID = std::string(id) + "-s";
        segment->SegSize = 200;
        segment->SegState = 2;
        record->SegmentList.push_back(segment);
        ASSERT_TRUE(handle->store->AddFileInfo(direction, record.get()));
    };
    const std::string file = downloads + "/a.txt";
    const std::string folderEntry = downloads + "/sub";
    std::ofstream(file + "r1.norix") << "partial";
    std::ofstream(folderEntry + "r2.norix") << "not a temporary file of a folder";
    add(NRX_DOWNLOAD, "r1", 1, file);
    add(NRX_UPLOAD, "r1", 1, file);
    add(NRX_DOWNLOAD, "r2", 0, folderEntry);
    add(NRX_DOWNLOAD, "r3", 1, file);
    std::ofstream(file + "r3.norix") << "a user's file, put there after the record";
    auto isReset = [&](int direction, const char* id) {
        kittest::FilePtr r = Stored(direction, id);
        return r && r->FileState == 0 && r->StartTime == 0 && r->LastTime == 0 &&
               r->FinishSize == 0 && r->TotalBytes == 0 && r->SegmentList.at(0)->SegState == 0;
    };

    EXPECT_EQ(NRXC_ResetFileTransferDetail(handle, NRX_DOWNLOAD, "r1"), 0);
    EXPECT_TRUE(isReset(NRX_DOWNLOAD, "r1"));
    EXPECT_FALSE(PathExists(file + "r1.norix"));
    EXPECT_FALSE(isReset(NRX_UPLOAD, "r1")) << "the other direction keeps its record";

    const char* ids[] = {"r2", "unknown"};
    EXPECT_EQ(NRXC_ResetFilesTransferDetail(handle, NRX_DOWNLOAD, ids, 2), 0);
    EXPECT_TRUE(isReset(NRX_DOWNLOAD, "r2"));
    EXPECT_TRUE(PathExists(folderEntry + "r2.norix")) << "a folder entry has no temporary file";
    EXPECT_EQ(NRXC_ResetFileTransferDetail(handle, NRX_DOWNLOAD, "r3"), 0);
    EXPECT_TRUE(PathExists(file + "r3.norix")) << "not the kit's: it stays";

    std::ofstream(file + "r1.norix") << "an upload removes nothing";
    EXPECT_EQ(NRXC_ResetFileTransferDetail(handle, NRX_UPLOAD, "r1"), 0);
    EXPECT_TRUE(isReset(NRX_UPLOAD, "r1"));
    EXPECT_TRUE(PathExists(file + "r1.norix"));

    EXPECT_EQ(NRXC_ResetFileTransferDetail(handle, NRX_DOWNLOAD, "unknown"), 0);
    EXPECT_EQ(NRXC_ResetFileTransferDetail(handle, NRX_DOWNLOAD, nullptr), NRX_E_BAD_ARG);
    EXPECT_EQ(NRXC_ResetFilesTransferDetail(handle, NRX_DOWNLOAD, ids, 0), NRX_E_BAD_ARG);
}

TEST_F(TransferBuildTest, ATaskThePoolRefusesIsNotLeftListed) {
    const std::string id = Package({FileEntry(Source("p.bin", 100, 6))}).at(0);
    handle->pool.reset();
    EXPECT_EQ(NRXC_SendFile(handle, id.c_str(), 1), NRX_E_POOL_REFUSED);
    EXPECT_EQ(Engine(NRX_UPLOAD).TotalTask(), 0);
    EXPECT_EQ(NRXC_SendFile(handle, id.c_str(), 1), NRX_E_POOL_REFUSED) << "not 24";
}

TEST_F(TransferBuildTest, AQueuedTaskOfAHandleNoLongerServedIsDiscarded) {
    const std::string id = Package({FileEntry(Source("d.bin", 100, 9))}).at(0);
    // Transfers are served for the last opened handle only.
    NRXHandle_t* newer = NRXC_Open(0, "127.0.0.1", server.RestPort());
    ASSERT_NE(newer, nullptr);
    EXPECT_EQ(NRXC_SendFile(handle, id.c_str(), NRX_FLAG_POOL), 0);
    while (Engine(NRX_UPLOAD).TotalTask() != 0) std::this_thread::yield();
    EXPECT_TRUE(FileEvents(id).empty()) << "nothing ran";
    EXPECT_EQ(Stored(NRX_UPLOAD, id)->FileState, 0);
    NRXC_Close(newer);
}

namespace {

// A handle opened before the session's.
struct OlderHandle {
    NRXHandle_t* older = NRXC_Open(0, "127.0.0.1", 1);
};
class TwoHandlesTest : protected OlderHandle, public TransferTest {};

}  // namespace

TEST_F(TwoHandlesTest, ClosingTheOlderHandleLeavesTheNewerUnserved) {
    ASSERT_NE(older, nullptr);
    EXPECT_EQ(NRXC_Close(older), 0);
    const std::string id = Package({FileEntry(Source("o.bin", 100, 11))}).at(0);
    EXPECT_EQ(NRXC_SendFile(handle, id.c_str(), NRX_FLAG_POOL), 0);
    while (Engine(NRX_UPLOAD).TotalTask() != 0) std::this_thread::yield();
    EXPECT_TRUE(FileEvents(id).empty()) << "nothing ran";
    EXPECT_EQ(Stored(NRX_UPLOAD, id)->FileState, 0);
}

TEST_F(TransferBuildTest, EndingTheSessionFreesTasksThatNeverRan) {
    const std::vector<std::string> ids =
        Package({FileEntry(Source("q0", 100, 7)), FileEntry(Source("q1", 100, 8))});
    for (const std::string& id : ids) {
        int rc = -1;
        ASSERT_NE(Engine(NRX_UPLOAD).BuildTransferTask(&rc, id, ""), nullptr);
    }
    EXPECT_EQ(NRXC_CloseActiveApp(handle), 0);
    EXPECT_EQ(handle->uploadEngine, nullptr);
    EXPECT_EQ(NRXC_SendFile(handle, ids[0].c_str(), 1), NRX_E_NOT_ACTIVE);
}

TEST_F(TransferBuildTest, FileAccessTablesComeWholeOrNotAtAll) {
    IOHandler_t table = FullTable();
    table.readAt = nullptr;
    EXPECT_EQ(NRXC_SetIOCallbacks(handle, NRX_DOWNLOAD, &table), NRX_E_BAD_ARG);
    EXPECT_EQ(handle->downloadIO, nullptr);
    EXPECT_EQ(NRXC_SetIOCallbacks(handle, 2, &table), 0) << "another direction changes nothing";
    IOHandler_t pathsOnly{};
    pathsOnly.create = [](const char*, int, int64_t, void*) { return 0; };
    EXPECT_EQ(NRXC_SetIOCallbacks(handle, NRX_DOWNLOAD, &pathsOnly), 0);
    ASSERT_NE(handle->downloadIO, nullptr);
    EXPECT_EQ(handle->downloadIO->create, pathsOnly.create) << "a copy is kept";
    table = FullTable();
    EXPECT_EQ(NRXC_SetIOCallbacks(handle, NRX_DOWNLOAD, &table), 0);
    EXPECT_EQ(handle->downloadIO->create, nullptr);
}

TEST_F(TransferBuildTest, TheSegmentSaltIsSetButNeverReadBack) {
    const std::string tooLong(kMaxSegmentSaltLength + 1, 's');
    EXPECT_EQ(NRXC_SetOpt(handle, NRXOPT_SEGMENT_SALT, "", 0), NRX_E_BAD_ARG);
    EXPECT_EQ(
        NRXC_SetOpt(handle, NRXOPT_SEGMENT_SALT, tooLong.c_str(), static_cast<int>(tooLong.size())),
        NRX_E_BAD_ARG);
    EXPECT_EQ(handle->segmentSalt, kDefaultSegmentSalt);
    EXPECT_EQ(NRXC_SetOpt(handle, NRXOPT_SEGMENT_SALT, "pepper!!", 6), 0);
    EXPECT_EQ(handle->segmentSalt, "pepper");
    char out[64] = {};
    EXPECT_EQ(NRXC_GetOpt(handle, NRXOPT_SEGMENT_SALT, out, sizeof out), NRX_E_BAD_ARG);
    EXPECT_STREQ(out, "");
}

TEST_F(TransferBuildTest, SendFile2OfAFolderMakesOneFolderEntry) {
    const std::string path = folder.path() + "/album";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    Since();
    EXPECT_EQ(NRXC_SendFile2(handle, "project-1", path.c_str(), nullptr, 0, 1),
              NRX_E_ALL_TRANSFERRED)
        << "a folder has nothing to send";
    const std::vector<kittest::Received> got = Since();
    auto create = std::find_if(got.begin(), got.end(), [](const kittest::Received& r) {
        return r.path == "/norix/api/v1/packages";
    });
    ASSERT_NE(create, got.end());
    JsonPtr body = ParseJson(create->body);
    EXPECT_STREQ(Member(body.get(), "title")->valuestring, "album");
    const cJSON* files = Member(body.get(), "files");
    ASSERT_EQ(cJSON_GetArraySize(files), 1);
    const cJSON* entry = cJSON_GetArrayItem(files, 0);
    EXPECT_EQ(IntOf(Member(entry, "type")), 0);
    EXPECT_EQ(IntOf(Member(entry, "mode")), 484);
    EXPECT_EQ(Uint64Of(Member(entry, "size")), 0u);
    EXPECT_STREQ(Member(entry, "path")->valuestring, "/album/");
    EXPECT_STREQ(Member(entry, "name")->valuestring, "album");
}
