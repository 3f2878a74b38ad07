// Files moved segment by segment through the engine and the exported calls, against the
// development server and its zelt peer: round trips, stops and resumes, and the ways a
// task ends early.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Poll.h"
#include "TransferFixture.h"
#include "base/KitHandle.h"
#include "compat/file.h"

using namespace Norix;
using kittest::ReadFileBytes;
using kittest::SameBytes;
using kittest::TransferTest;

namespace {

constexpr int kSegment = 16384;

// The program's file access over plain files, with hooks a test sets before use. Every
// slot is called on the kit's threads.
class PlainIO {
public:
    struct File {
        FILE* stream;
        int64_t base;
        std::string path;
    };

    // Whether an open of path at base succeeds; all do when unset.
    std::function<bool(const std::string& path, int64_t base)> allowOpen;
    // Called after a file is closed.
    std::function<void(const std::string& path)> closed;
    std::atomic<int> refusedOpens{0};

    IOHandler_t Table() {
        IOHandler_t t{};
        t.create = [](const char* path, int mode, int64_t, void*) {
            FILE* f = std::fopen(path, "ab");
            if (!f) return -1;
            std::fclose(f);
            (void)mode;
            return 0;
        };
        t.del = [](const char* path, void*) { return std::remove(path); };
        t.stat = [](const char* path, FileInfo_t* info, void*) {
            FILE* f = std::fopen(path, "rb");
            if (!f) return -1;
            std::fseek(f, 0, SEEK_END);
            info->size = std::ftell(f);
            std::fclose(f);
            return 0;
        };
        t.open = [](const char* path, int, int64_t base, void* user) -> void* {
            auto* self = static_cast<PlainIO*>(user);
            if (self->allowOpen && !self->allowOpen(path, base)) {
                ++self->refusedOpens;
                return nullptr;
            }
            const std::string p = path;
            // Resume files are written from empty; data is never truncated.
            const bool resume = p.size() > 4 && p.compare(p.size() - 4, 4, ".rbm") == 0;
            FILE* f = std::fopen(path, "rb+");
            if (!f && resume) f = std::fopen(path, "wb+");
            if (!f) return nullptr;
            if (fseeko(f, base, SEEK_SET) != 0) {
                std::fclose(f);
                return nullptr;
            }
            return new File{f, base, p};
        };
        t.close = [](void* file, void* user) {
            auto* f = static_cast<File*>(file);
            const int rc = std::fclose(f->stream);
            const std::string path = f->path;
            delete f;
            auto* self = static_cast<PlainIO*>(user);
            if (self->closed) self->closed(path);
            return rc;
        };
        t.read = [](void* file, void* buffer, int n, void*) {
            return static_cast<int>(std::fread(buffer, 1, n, static_cast<File*>(file)->stream));
        };
        t.write = [](void* file, const void* data, int n, void*) {
            return static_cast<int>(std::fwrite(data, 1, n, static_cast<File*>(file)->stream));
        };
        t.seek = [](void* file, int64_t offset, int, void*) {
            auto* f = static_cast<File*>(file);
            return fseeko(f->stream, f->base + offset, SEEK_SET);
        };
        t.readAt = [](void* file, int64_t offset, void* buffer, int n, void*) {
            auto* f = static_cast<File*>(file);
            if (fseeko(f->stream, f->base + offset, SEEK_SET) != 0) return -1;
            return static_cast<int>(std::fread(buffer, 1, n, f->stream));
        };
        t.writeAt = [](void* file, int64_t offset, const void* data, int n, void*) {
            auto* f = static_cast<File*>(file);
            if (fseeko(f->stream, f->base + offset, SEEK_SET) != 0) return -1;
            return static_cast<int>(std::fwrite(data, 1, n, f->stream));
        };
        t.user = this;
        return t;
    }
};

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

mode_t Permissions(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class TransferRunTest : public TransferTest {
protected:
    TransferRunTest() : TransferTest({"--segment-size", std::to_string(kSegment)}) {}

    std::vector<int> SegStates(int direction, const std::string& fileId) {
        std::vector<int> states;
        kittest::FilePtr record = Stored(direction, fileId);
        if (record)
            for (const NRXSegment_t* s : record->SegmentList) states.push_back(s->SegState);
        return states;
    }
};

}  // namespace

// A test fixture run over each protocol backend the server offers: 0 UDP, 1 WebSocket.
template <typename Fixture>
class OverBackends : public Fixture, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        Fixture::SetUp();
        const int backend = this->GetParam();
        ASSERT_EQ(NRXC_SetOpt(this->handle, NRXOPT_PROTOCOL_BACKEND, &backend, sizeof backend), 0);
    }
};

using TransferBackendTest = OverBackends<TransferRunTest>;
INSTANTIATE_TEST_SUITE_P(Backends, TransferBackendTest, ::testing::Values(0, 1));

TEST_P(TransferBackendTest, FilesMoveWholeThroughTheEngineAndTheExportedCalls) {
    const uint64_t sizeA = 2 * kSegment + 1000;  // three segments, the last one short
    const std::string a = Source("a.bin", sizeA, 21);
    const std::string b = Source("b.bin", 2 * kSegment, 22);
    const std::vector<std::string> ids = Package({FileEntry(a), FileEntry(b)});
    ASSERT_EQ(ids.size(), 2u);

    // a: on the pool, watched while it runs.
    ASSERT_EQ(NRXC_SendFile(handle, ids[0].c_str(), NRX_FLAG_POOL), 0);
    uint64_t lastDone = 0;
    for (bool sent = false; !sent;) {
        const std::vector<std::string> heard = FileEvents(ids[0]);
        sent = std::find(heard.begin(), heard.end(), "18:0") != heard.end();
        TransferDetail_t d;
        ASSERT_EQ(NRXC_GetFileTransferDetail(handle, NRX_UPLOAD, ids[0].c_str(), &d), 0);
        EXPECT_GE(d.bytesDone, lastDone) << "progress never goes back within a run";
        EXPECT_LE(d.bytesDone, sizeA);
        EXPECT_NEAR(d.percent, 100.0 * d.bytesDone / sizeA, 0.01);
        lastDone = d.bytesDone;
    }
    EXPECT_EQ(WaitFileEvent(ids[0], NRXEVT_UPLOAD_VERIFIED),
              (std::vector<std::string>{"16:0", "18:0", "19:0"}));
    // b: through the engine on this thread.
    int rc = -1;
    HTransferTask_t* task = Engine(NRX_UPLOAD).BuildTransferTask(&rc, ids[1], "");
    ASSERT_NE(task, nullptr) << rc;
    EXPECT_EQ(Engine(NRX_UPLOAD).Transferring(task), 0);
    EXPECT_EQ(WaitFileEvent(ids[1], NRXEVT_UPLOAD_VERIFIED),
              (std::vector<std::string>{"16:0", "18:0", "19:0"}));

    // Back down: a through the exported call on this thread, b through the engine.
    EXPECT_EQ(NRXC_ReceiveFile(handle, ids[0].c_str(), downloads.c_str(), 0), 0);
    EXPECT_EQ(NRXC_GetLastError(handle), 0);
    task = Engine(NRX_DOWNLOAD).BuildTransferTask(&rc, ids[1], downloads);
    ASSERT_NE(task, nullptr) << rc;
    EXPECT_EQ(Engine(NRX_DOWNLOAD).Transferring(task), 0);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(ids[i]);
        const std::string name = i == 0 ? "a.bin" : "b.bin";
        EXPECT_EQ(WaitFileEvent(ids[i], NRXEVT_DOWNLOAD_VERIFIED),
                  (std::vector<std::string>{"16:0", "18:0", "19:0", "32:0", "34:0", "35:0"}));
        EXPECT_TRUE(
            SameBytes(ReadFileBytes(downloads + "/" + name), ReadFileBytes(i == 0 ? a : b)));
        EXPECT_EQ(Permissions(downloads + "/" + name), 0640 & ~CurrentUmask());
        kittest::FilePtr stored = Stored(NRX_DOWNLOAD, ids[i]);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->FileState, 2);
        EXPECT_EQ(stored->FilePath_Abs, downloads + "/" + name);
        EXPECT_EQ(stored->FinishSize, stored->FileSize);
        TransferDetail_t d;
        ASSERT_EQ(NRXC_GetFileTransferDetail(handle, NRX_DOWNLOAD, ids[i].c_str(), &d), 0);
        EXPECT_EQ(d.bytesDone, stored->FileSize);
        EXPECT_FLOAT_EQ(d.percent, 100.0f);
        EXPECT_EQ(d.remaining, 0);
        EXPECT_GE(d.elapsed, 0);
    }
    EXPECT_EQ(SegStates(NRX_UPLOAD, ids[0]), (std::vector<int>{2, 2, 2}));
}

TEST_P(TransferBackendTest, FilesRecordedWithoutABlockSizeMoveBothWays) {
    std::vector<FileEntity_t> entries;
    std::vector<std::string> sources;
    for (int blockSize : {0, -1}) {
        sources.push_back(Source("m" + std::to_string(-blockSize), 5000, 30 - blockSize));
        entries.push_back(FileEntry(sources.back()));
        entries.back().encryptionBlockSize = blockSize;
    }
    const std::vector<std::string> ids = Package(entries);
    ASSERT_EQ(ids.size(), 2u);
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(entries[i].encryptionBlockSize);
        ASSERT_EQ(NRXC_SendFile(handle, ids[i].c_str(), 0), 0);
        WaitFileEvent(ids[i], NRXEVT_UPLOAD_VERIFIED);
        ASSERT_EQ(NRXC_ReceiveFile(handle, ids[i].c_str(), downloads.c_str(), 0), 0);
        EXPECT_EQ(WaitFileEvent(ids[i], NRXEVT_DOWNLOAD_VERIFIED),
                  (std::vector<std::string>{"16:0", "18:0", "19:0", "32:0", "34:0", "35:0"}));
        kittest::FilePtr stored = Stored(NRX_DOWNLOAD, ids[i]);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->MtuSize, entries[i].encryptionBlockSize);
        const std::string name = sources[i].substr(sources[i].rfind('/') + 1);
        EXPECT_TRUE(SameBytes(ReadFileBytes(downloads + "/" + name), ReadFileBytes(sources[i])));
    }
}

// A download's end is told to the server after its event, while verification goes on: the
// file is verified although the server takes its time to answer that request.
TEST_F(TransferRunTest, ADownloadIsVerifiedWithoutWaitingForTheServersWordOnItsEnd) {
    const std::string source = Source("w.bin", 2 * kSegment + 5, 29);
    const std::string id = Package({FileEntry(source)}).at(0);
    ASSERT_EQ(NRXC_SendFile(handle, id.c_str(), 0), 0);
    WaitFileEvent(id, NRXEVT_UPLOAD_VERIFIED);
    // The download's transfer request answers at once, the one that tells its end late: as
    // late as the kit's 12 s request limit allows, so that only a verification that waited
    // for that answer misses it, never one on a busy machine.
    constexpr auto kLate = std::chrono::seconds(10);
    FaultDelay("POST", "files/{id}/transfer", 1, 0);
    FaultDelay("POST", "files/{id}/transfer", 1,
               std::chrono::duration_cast<std::chrono::milliseconds>(kLate).count());
    const auto called = std::chrono::steady_clock::now();
    std::atomic<bool> returned{false};
    std::thread receive([&] {
        EXPECT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), 0), 0);
        returned = true;
    });
    EXPECT_EQ(WaitFileEvent(id, NRXEVT_DOWNLOAD_VERIFIED),
              (std::vector<std::string>{"16:0", "18:0", "19:0", "32:0", "34:0", "35:0"}));
    EXPECT_LT(std::chrono::steady_clock::now() - called, kLate);
    EXPECT_FALSE(returned) << "the worker still waits for the server's answer";
    receive.join();
    EXPECT_TRUE(SameBytes(ReadFileBytes(downloads + "/w.bin"), ReadFileBytes(source)));
    int told = 0;
    for (const kittest::Received& r : Requests())
        told += r.method == "POST" && r.path == "/norix/api/v1/files/" + id + "/transfer";
    EXPECT_EQ(told, 3) << "the upload's, the download's and the one that tells its end";
}

// The request that tells the server a download ended goes on connections of its own: the
// next file's calls, which begin while it is under way, never find their kept connection
// taken by it (and wait a new one's handshake).
TEST_F(TransferRunTest, TheRequestThatEndsADownloadTakesNoConnectionOfTheCalls) {
    const std::vector<std::string> ids = Package(
        {FileEntry(Source("c1.bin", kSegment, 31)), FileEntry(Source("c2.bin", kSegment, 32))});
    for (const std::string& id : ids) {
        ASSERT_EQ(NRXC_SendFile(handle, id.c_str(), 0), 0);
        WaitFileEvent(id, NRXEVT_UPLOAD_VERIFIED);
    }
    // The first download's transfer request answers at once, the one that tells its end late.
    FaultDelay("POST", "files/{id}/transfer", 1, 0);
    FaultDelay("POST", "files/{id}/transfer", 1, 300);
    Since();
    for (const std::string& id : ids) {
        ASSERT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), NRX_FLAG_POOL), 0);
        WaitFileEvent(id, NRXEVT_DOWNLOAD_VERIFIED);
    }
    const auto tellsEnd = [](const kittest::Received& r) {
        if (!EndsWith(r.path, "/transfer")) return false;
        JsonPtr body = ParseJson(r.body);
        return body && cJSON_GetArraySize(Member(body.get(), "segs")) == 0;
    };
    std::vector<kittest::Received> got;
    while (std::count_if(got.begin(), got.end(), tellsEnd) < 2) {
        const std::vector<kittest::Received> more = Since();
        got.insert(got.end(), more.begin(), more.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::set<int> ends, calls;
    for (const kittest::Received& r : got) (tellsEnd(r) ? ends : calls).insert(r.clientPort);
    for (int port : ends) EXPECT_EQ(calls.count(port), 0u) << "a call came on port " << port;
}

// The peer's time-out could have any cause; the server no longer answers for the file
// (here: it says there is no such file), so no retry would find it there.
TEST_F(TransferRunTest, ASilentPeerWhoseServerNoLongerAnswersForTheFileEndsTheTaskWith18AtOnce) {
    const std::string id = Package({FileEntry(Source("s.bin", 2 * kSegment, 23))}).at(0);
    const int silent = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string segs;
    for (const std::string& s : SegmentIds(id)) segs += (segs.empty() ? "\"" : ",\"") + s + "\"";
    FaultBody("POST", "files/{id}/transfer", 1,
              "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(ntohs(address.sin_port)) +
                  ",\"segs\":[" + segs + "],\"max_bitrate\":0,\"zelt_backend\":0}");
    FaultErrno("GET", "files/{id}?only_seg", 1, 112);

    ASSERT_EQ(NRXC_SendFile(handle, id.c_str(), NRX_FLAG_POOL), 0);
    EXPECT_EQ(WaitFileEvent(id, NRXEVT_UPLOAD_STOP), (std::vector<std::string>{"16:0", "17:18"}));
    // One protocol session knocked, and no other: no retry.
    std::set<uint32_t> sessions;
    uint8_t datagram[2048];
    ssize_t n;
    while ((n = recv(silent, datagram, sizeof datagram, MSG_DONTWAIT)) >= 20) {
        uint32_t session;
        std::memcpy(&session, datagram + 16, sizeof session);
        sessions.insert(ntohl(session));
    }
    close(silent);
    EXPECT_EQ(sessions.size(), 1u);
    kittest::FilePtr stored = Stored(NRX_UPLOAD, id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->FileState, 3);
    EXPECT_EQ(Engine(NRX_UPLOAD).TotalTask(), 0);
}

TEST_F(TransferRunTest, AFailingCallbackUsesTheTenRetriesThenStops) {
    const std::string id = Package({FileEntry(Source("f.bin", 2 * kSegment, 24))}).at(0);
    PlainIO io;
    io.allowOpen = [](const std::string& path, int64_t) { return EndsWith(path, ".rbm"); };
    IOHandler_t table = io.Table();
    ASSERT_EQ(NRXC_SetIOCallbacks(handle, NRX_UPLOAD, &table), 0);
    Engine(NRX_UPLOAD).SetRetryPause(std::chrono::milliseconds(1));
    ASSERT_EQ(NRXC_SendFile(handle, id.c_str(), NRX_FLAG_POOL), 0);
    const std::vector<std::string> events = WaitFileEvent(id, NRXEVT_UPLOAD_STOP);
    EXPECT_EQ(events,
              (std::vector<std::string>{"16:0", "17:" + std::to_string(ZELT_E_FILE_ACCESS)}));
    EXPECT_EQ(io.refusedOpens.load(), 11) << "the first attempt and ten retries";
    EXPECT_EQ(SegStates(NRX_UPLOAD, id), (std::vector<int>{3, 0}));
}

// Retries count per segment: three segments that each fail four times (twelve failures in
// the run, more than any segment's ten) still get through.
TEST_F(TransferRunTest, EachSegmentHasTenRetriesOfItsOwn) {
    const std::string source = Source("e.bin", 3 * kSegment, 27);
    const std::string id = Package({FileEntry(source)}).at(0);
    PlainIO io;
    std::mutex lock;
    std::map<int64_t, int> refused;  // by the segment's first byte
    io.allowOpen = [&](const std::string& path, int64_t base) {
        std::lock_guard<std::mutex> guard(lock);
        return EndsWith(path, ".rbm") || refused[base]++ >= 4;
    };
    IOHandler_t table = io.Table();
    ASSERT_EQ(NRXC_SetIOCallbacks(handle, NRX_UPLOAD, &table), 0);
    Engine(NRX_UPLOAD).SetRetryPause(std::chrono::milliseconds(1));
    ASSERT_EQ(NRXC_SendFile(handle, id.c_str(), NRX_FLAG_POOL), 0);
    EXPECT_EQ(WaitUploadEnd(id), (std::vector<std::string>{"16:0", "18:0", "19:0"}));
    EXPECT_EQ(io.refusedOpens.load(), 12);
}

// Every transfer the handle admits runs at once on the thread pool: four files sent together
// all start before any of them has moved its data, and so share the link from the start.
TEST_F(TransferRunTest, FilesSentTogetherAllStartAtOnce) {
    const uint64_t cap = 4000000;  // bits per second, for all four: each takes a while
    ASSERT_EQ(NRXC_SetOpt(handle, NRXOPT_UPLOAD_BITRATE, &cap, sizeof cap), 0);
    std::vector<FileEntity_t> entries;
    for (uint32_t k = 0; k < 4; ++k)
        entries.push_back(FileEntry(Source("together-" + std::to_string(k), 8 * kSegment, 40 + k)));
    const std::vector<std::string> ids = Package(entries);
    for (const std::string& id : ids)
        ASSERT_EQ(NRXC_SendFile(handle, id.c_str(), NRX_FLAG_POOL), 0);
    for (const std::string& id : ids) WaitUploadEnd(id);
    const std::vector<kittest::Heard> heard = events.WaitUntil([](const auto&) { return true; });
    int started = 0;
    for (const kittest::Heard& h : heard) {
        if (h.event == NRXEVT_UPLOAD_START) ++started;
        if (h.event == NRXEVT_UPLOAD_SENT) break;
    }
    EXPECT_EQ(started, 4) << "files that started before the first was sent";
}

TEST_F(TransferRunTest, ASenderThatUploadedOnlySomeSegmentsGives21ThenTheRest) {
    const std::string source = Source("p.bin", 3 * kSegment + 10, 25);
    const std::string id = Package({FileEntry(source)}).at(0);
    // The third segment cannot be read: the first two reach the server.
    PlainIO io;
    io.allowOpen = [](const std::string&, int64_t base) { return base < 2 * kSegment; };
    IOHandler_t table = io.Table();
    ASSERT_EQ(NRXC_SetIOCallbacks(handle, NRX_UPLOAD, &table), 0);
    Engine(NRX_UPLOAD).SetRetryPause(std::chrono::milliseconds(1));
    EXPECT_EQ(NRXC_SendFile(handle, id.c_str(), 0), ZELT_E_FILE_ACCESS);
    EXPECT_EQ(NRXC_GetLastError(handle), 0) << "a transfer on the caller's thread";
    // The server records a segment when its side of the session ends, which may come
    // after the failure here: the first two segments ran beside the failing ones.
    for (bool recorded = false; !recorded;) {
        NRXSegmentList server;
        ASSERT_EQ(handle->restSession->GetFileSenderSegList(NRX_UPLOAD, id, &server), 0);
        int uploaded = 0;
        for (const NRXSegment_t* s : server) uploaded += s->SegState == 2;
        DestroySegmentList(server);
        recorded = uploaded == 2;
    }

    EXPECT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), 0), NRX_E_SENDER_INCOMPLETE);
    EXPECT_EQ(FileEvents(id),
              (std::vector<std::string>{"16:0", "17:" + std::to_string(ZELT_E_FILE_ACCESS), "32:0",
                                        "33:21"}));
    EXPECT_EQ(SegStates(NRX_DOWNLOAD, id), (std::vector<int>{2, 2, 0, 0}));
    EXPECT_EQ(Stored(NRX_DOWNLOAD, id)->FileState, 3);

    // The sender finishes; the receiver fetches only what it lacks.
    IOHandler_t plain{};
    ASSERT_EQ(NRXC_SetIOCallbacks(handle, NRX_UPLOAD, &plain), 0);
    EXPECT_EQ(NRXC_SendFile(handle, id.c_str(), 0), 0);
    WaitFileEvent(id, NRXEVT_UPLOAD_VERIFIED);
    Since();
    EXPECT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), 0), 0);
    const std::vector<kittest::Received> got = Since();
    auto session = std::find_if(got.begin(), got.end(), [&](const kittest::Received& r) {
        return r.path == "/norix/api/v1/files/" + id + "/transfer";
    });
    ASSERT_NE(session, got.end());
    JsonPtr body = ParseJson(session->body);
    EXPECT_EQ(cJSON_GetArraySize(Member(body.get(), "segs")), 2);
    EXPECT_EQ(cJSON_GetArraySize(Member(body.get(), "done_segs")), 2);
    WaitFileEvent(id, NRXEVT_DOWNLOAD_VERIFIED);
    EXPECT_TRUE(SameBytes(ReadFileBytes(downloads + "/p.bin"), ReadFileBytes(source)));
}

TEST_F(TransferRunTest, ATemporaryFileRemovedMidRunGives13) {
    const std::string source = Source("t.bin", 3 * kSegment, 26);
    const std::string id = Package({FileEntry(source)}).at(0);
    ASSERT_EQ(NRXC_SendFile(handle, id.c_str(), 0), 0);
    WaitFileEvent(id, NRXEVT_UPLOAD_VERIFIED);
    // Once the first segment's data is closed, the temporary file goes away.
    PlainIO io;
    std::once_flag once;
    io.closed = [&](const std::string& path) {
        if (EndsWith(path, ".norix")) std::call_once(once, [&] { std::remove(path.c_str()); });
    };
    IOHandler_t table = io.Table();
    ASSERT_EQ(NRXC_SetIOCallbacks(handle, NRX_DOWNLOAD, &table), 0);
    EXPECT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), 0), NRX_E_TEMP_DAMAGED);
    EXPECT_EQ(FileEvents(id), (std::vector<std::string>{"16:0", "18:0", "19:0", "32:0", "33:13"}));
    EXPECT_EQ(SegStates(NRX_DOWNLOAD, id), (std::vector<int>{3, 3, 3}));
    for (const std::string& s : SegmentIds(id))
        EXPECT_FALSE(kittest::PathExists(downloads + "/." + s + ".rbm"));
    // The next receive starts over and completes.
    EXPECT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), 0), 0);
    WaitFileEvent(id, NRXEVT_DOWNLOAD_VERIFIED);
    EXPECT_TRUE(SameBytes(ReadFileBytes(downloads + "/t.bin"), ReadFileBytes(source)));
}

// A stop that finds no protocol call under way, the run pausing between two attempts,
// still returns only once the run has ended and stored the file.
TEST_F(TransferRunTest, AStopBetweenTwoAttemptsReturnsOnceTheRunHasEnded) {
    const std::string id = Package({FileEntry(Source("r.bin", 2 * kSegment, 29))}).at(0);
    PlainIO io;
    io.allowOpen = [](const std::string& path, int64_t) { return EndsWith(path, ".rbm"); };
    IOHandler_t table = io.Table();
    ASSERT_EQ(NRXC_SetIOCallbacks(handle, NRX_UPLOAD, &table), 0);
    Engine(NRX_UPLOAD).SetRetryPause(std::chrono::milliseconds(400));
    ASSERT_EQ(NRXC_SendFile(handle, id.c_str(), NRX_FLAG_POOL), 0);
    while (io.refusedOpens == 0) std::this_thread::yield();
    ASSERT_EQ(NRXC_StopSendFile(handle, id.c_str()), 0);
    kittest::FilePtr stored = Stored(NRX_UPLOAD, id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->FileState, 3);
    EXPECT_EQ(WaitFileEvent(id, NRXEVT_UPLOAD_STOP), (std::vector<std::string>{"16:0", "17:0"}));
    EXPECT_LE(io.refusedOpens.load(), 2) << "no attempt starts after the stop";
}

// The caller's standard output is its own: a package of more than one request's files made,
// a file sent and received back write nothing there, and at the default log level (errors
// only, to standard output while no log file is set) a transfer that succeeds writes no log
// line either.
TEST_F(TransferRunTest, NothingReachesStandardOutputWhileFilesMoveAndSucceed) {
    const std::string source = Source("quiet.bin", 2 * kSegment + 7, 41);
    std::vector<FileEntity_t> entries = {FileEntry(source)};
    for (int i = 0; i < 400; ++i) entries.push_back(FolderEntry("d" + std::to_string(i)));
    const std::string captured = folder.path() + "/stdout";
    std::fflush(stdout);
    const int kept = dup(STDOUT_FILENO);
    const int capture = open(captured.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(capture, 0);
    ASSERT_GE(dup2(capture, STDOUT_FILENO), 0);
    close(capture);

    const std::string id = Package(entries).at(0);
    const int sent = NRXC_SendFile(handle, id.c_str(), NRX_FLAG_POOL);
    const std::vector<std::string> up = WaitUploadEnd(id);
    const int received = NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), NRX_FLAG_POOL);
    const std::vector<std::string> down = WaitFileEvent(id, NRXEVT_DOWNLOAD_VERIFIED);

    std::fflush(stdout);
    ASSERT_GE(dup2(kept, STDOUT_FILENO), 0);
    close(kept);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(down, (std::vector<std::string>{"16:0", "18:0", "19:0", "32:0", "34:0", "35:0"}));
    EXPECT_TRUE(SameBytes(ReadFileBytes(downloads + "/quiet.bin"), ReadFileBytes(source)));
    EXPECT_EQ(ReadFileBytes(captured), "");
}

TEST_F(TransferRunTest, SendFile2SendsOneFileThatArrivesWithItsDigest) {
    const int sha1 = 2;
    ASSERT_EQ(NRXC_SetOpt(handle, NRXOPT_DIGEST_METHOD, &sha1, sizeof sha1), 0);
    const std::string source = Source("one.bin", 2 * kSegment + 7, 28);
    EXPECT_EQ(NRXC_SendFile2(handle, "project-1", source.c_str(), nullptr, 0, 0), 0);
    std::string id;
    events.WaitUntil([&](const std::vector<kittest::Heard>& heard) {
        for (const kittest::Heard& h : heard)
            if (h.event == NRXEVT_UPLOAD_VERIFIED) id = h.info.fileId;
        return !id.empty();
    });
    EXPECT_EQ(FileEvents(id), (std::vector<std::string>{"16:0", "18:0", "19:0"}));
    char digest[64];
    ASSERT_EQ(file_sha1(source.c_str(), digest, sizeof digest), 0);
    kittest::FilePtr sent = Stored(NRX_UPLOAD, id);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->Digest, digest);
    EXPECT_EQ(sent->FileName, "one.bin");
    // The receiver checks the digest before the file takes its name.
    EXPECT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), 0), 0);
    WaitFileEvent(id, NRXEVT_DOWNLOAD_VERIFIED);
    EXPECT_TRUE(SameBytes(ReadFileBytes(downloads + "/one.bin"), ReadFileBytes(source)));
}

// Segments of 1 MiB sent at a capped rate, so that a stop lands inside one.
class TransferStopTest : public TransferTest {
protected:
    TransferStopTest()
        : TransferTest({"--segment-size", std::to_string(kMiB), "--max-bitrate", "1000000000"}) {}
    static constexpr int kMiB = 1 << 20;

    void Cap(unsigned option, uint64_t bitsPerSecond) {
        ASSERT_EQ(NRXC_SetOpt(handle, option, &bitsPerSecond, sizeof bitsPerSecond), 0);
    }
    // Waits until the file's running segment has moved some bytes.
    void WaitForBytes(int direction, const std::string& id) {
        int rc = 0;
        ASSERT_TRUE(nrx::test::PollUntil([&] {
            TransferDetail_t d;
            rc = NRXC_GetFileTransferDetail(handle, direction, id.c_str(), &d);
            return rc != 0 || (d.state == 1 && d.bytesDone > 0);
        }));
        ASSERT_EQ(rc, 0);
    }
};

using TransferStopBackendTest = OverBackends<TransferStopTest>;
INSTANTIATE_TEST_SUITE_P(Backends, TransferStopBackendTest, ::testing::Values(0, 1));

TEST_P(TransferStopBackendTest, AStopInsideASegmentReturnsOnceItEndsAndALaterRunResumes) {
    const std::string source = Source("big.bin", kMiB + kMiB / 2, 27);
    const std::string id = Package({FileEntry(source)}).at(0);

    Cap(NRXOPT_UPLOAD_BITRATE, 2000000);
    ASSERT_EQ(NRXC_SendFile(handle, id.c_str(), NRX_FLAG_POOL), 0);
    WaitForBytes(NRX_UPLOAD, id);
    ASSERT_EQ(NRXC_StopSendFile(handle, id.c_str()), 0);
    // The stopper returns after the worker closed its protocol handle and stored the file.
    kittest::FilePtr stored = Stored(NRX_UPLOAD, id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->FileState, 3);
    EXPECT_EQ(stored->SegmentList.at(0)->SegState, 3);
    EXPECT_EQ(WaitFileEvent(id, NRXEVT_UPLOAD_STOP), (std::vector<std::string>{"16:0", "17:0"}));

    Cap(NRXOPT_UPLOAD_BITRATE, 0);
    EXPECT_EQ(NRXC_SendFile(handle, id.c_str(), 0), 0);
    EXPECT_EQ(WaitFileEvent(id, NRXEVT_UPLOAD_VERIFIED),
              (std::vector<std::string>{"16:0", "17:0", "16:0", "18:0", "19:0"}));

    Cap(NRXOPT_DOWNLOAD_BITRATE, 2000000);
    ASSERT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), NRX_FLAG_POOL), 0);
    WaitForBytes(NRX_DOWNLOAD, id);
    ASSERT_EQ(NRXC_StopReceiveFile(handle, id.c_str()), 0);
    EXPECT_EQ(Stored(NRX_DOWNLOAD, id)->FileState, 3);
    WaitFileEvent(id, NRXEVT_DOWNLOAD_STOP);

    Cap(NRXOPT_DOWNLOAD_BITRATE, 0);
    EXPECT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), 0), 0);
    EXPECT_EQ(WaitFileEvent(id, NRXEVT_DOWNLOAD_VERIFIED),
              (std::vector<std::string>{"16:0", "17:0", "16:0", "18:0", "19:0", "32:0", "33:0",
                                        "32:0", "34:0", "35:0"}));
    EXPECT_TRUE(SameBytes(ReadFileBytes(downloads + "/big.bin"), ReadFileBytes(source)));
}

TEST_F(TransferStopTest, EndingTheSessionStopsRunningAndQueuedTransfers) {
    std::vector<FileEntity_t> entries;
    for (int i = 0; i < 6; ++i)
        entries.push_back(FileEntry(Source("c" + std::to_string(i), kMiB, 30 + i)));
    const std::vector<std::string> ids = Package(entries);
    ASSERT_EQ(ids.size(), 6u);
    // Slow enough that the pool's first workers are still busy while the rest wait.
    Cap(NRXOPT_UPLOAD_BITRATE, 2000000);
    for (const std::string& id : ids)
        ASSERT_EQ(NRXC_SendFile(handle, id.c_str(), NRX_FLAG_POOL), 0);
    WaitForBytes(NRX_UPLOAD, ids[0]);
    EXPECT_EQ(NRXC_CloseActiveApp(handle), 0);
    EXPECT_EQ(handle->uploadEngine, nullptr);
    EXPECT_EQ(handle->pool, nullptr);
    // Activated again, the files are there to be sent.
    ASSERT_EQ(ActiveApp(), 0);
    EXPECT_EQ(handle->uploadEngine->TotalTask(), 0);
}

namespace {

// The data files the kit's sessions hold open (resume files aside), and the segments whose
// data a session has opened, by where each begins in the file.
struct OpenData {
    PlainIO io;
    std::atomic<int> open{0};
    std::mutex lock;
    std::set<int64_t> begun;

    OpenData() {
        io.allowOpen = [this](const std::string& path, int64_t base) {
            if (!EndsWith(path, ".rbm")) {
                ++open;
                std::lock_guard<std::mutex> hold(lock);
                begun.insert(base);
            }
            return true;
        };
        io.closed = [this](const std::string& path) {
            if (!EndsWith(path, ".rbm")) --open;
        };
    }

    size_t Begun() {
        std::lock_guard<std::mutex> hold(lock);
        return begun.size();
    }
};

}  // namespace

// Segments of one file overlap: a stop while several run ends every one of them and
// returns once they have stopped; progress never goes back nor past the file; a later run
// moves what is left.
TEST_P(TransferStopBackendTest, AStopWhileSegmentsOverlapEndsThemAllAndALaterRunResumes) {
    const uint64_t size = 3 * kMiB;
    const std::string source = Source("overlap.bin", size, 41);
    const std::string id = Package({FileEntry(source)}).at(0);
    OpenData data;
    IOHandler_t table = data.io.Table();
    ASSERT_EQ(NRXC_SetIOCallbacks(handle, NRX_UPLOAD, &table), 0);
    // At 1.5 Mbit/s a segment takes more than 5 s even alone: once a second one has begun,
    // the first still runs, however late this thread looks. (A WebSocket session reads its
    // segment ahead and lets go of the file long before its end: the files open at once
    // tell nothing there.)
    Cap(NRXOPT_UPLOAD_BITRATE, 1500000);
    ASSERT_EQ(NRXC_SendFile(handle, id.c_str(), NRX_FLAG_POOL), 0);
    uint64_t last = 0;
    TransferDetail_t d{};
    ASSERT_TRUE(nrx::test::PollUntil(
        [&] {
            // Asked before the state: a file that has two segments begun is still running
            // at the state's reading, or has ended.
            const bool twoBegun = data.Begun() >= 2;
            EXPECT_EQ(NRXC_GetFileTransferDetail(handle, NRX_UPLOAD, id.c_str(), &d), 0);
            EXPECT_GE(d.bytesDone, last) << "progress never goes back";
            EXPECT_LE(d.bytesDone, size);
            last = d.bytesDone;
            return twoBegun || d.state > 1;
        },
        std::chrono::seconds(60)))
        << "two segments never began";
    // Stopped, failed or through: two never ran at once.
    ASSERT_EQ(d.state, 1) << "ended before two segments ran at once";
    ASSERT_EQ(NRXC_StopSendFile(handle, id.c_str()), 0);
    EXPECT_EQ(data.open, 0) << "the stop returns once every session let go of its file";
    kittest::FilePtr stored = Stored(NRX_UPLOAD, id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->FileState, 3);
    std::vector<int> states;
    for (const NRXSegment_t* s : stored->SegmentList) states.push_back(s->SegState);
    EXPECT_GE(std::count(states.begin(), states.end(), 3), 2) << "two segments ran at the stop";
    EXPECT_EQ(WaitFileEvent(id, NRXEVT_UPLOAD_STOP), (std::vector<std::string>{"16:0", "17:0"}));

    Cap(NRXOPT_UPLOAD_BITRATE, 0);
    EXPECT_EQ(NRXC_SendFile(handle, id.c_str(), 0), 0);
    EXPECT_EQ(WaitFileEvent(id, NRXEVT_UPLOAD_VERIFIED),
              (std::vector<std::string>{"16:0", "17:0", "16:0", "18:0", "19:0"}));
    EXPECT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), 0), 0);
    WaitFileEvent(id, NRXEVT_DOWNLOAD_VERIFIED);
    EXPECT_TRUE(SameBytes(ReadFileBytes(downloads + "/overlap.bin"), ReadFileBytes(source)));
}

// One of two running segments fails for good: the one below it finishes and is stored
// done, and the file ends with the failure once it has.
TEST_F(TransferStopTest, AFailedSegmentLetsTheOneBelowFinish) {
    const uint64_t size = 2 * kMiB;
    const std::string id = Package({FileEntry(Source("fail.bin", size, 42))}).at(0);
    // The second segment's data cannot be opened.
    PlainIO io;
    io.allowOpen = [](const std::string&, int64_t base) { return base != kMiB; };
    IOHandler_t table = io.Table();
    ASSERT_EQ(NRXC_SetIOCallbacks(handle, NRX_UPLOAD, &table), 0);
    Engine(NRX_UPLOAD).SetRetryPause(std::chrono::milliseconds(1));
    // Two sessions share 8 Mbit/s: the first takes about two seconds.
    Cap(NRXOPT_UPLOAD_BITRATE, 8000000);
    uint64_t last = 0;
    ASSERT_EQ(NRXC_SendFile(handle, id.c_str(), NRX_FLAG_POOL), 0);
    for (bool ended = false; !ended;) {
        ended = FileEvents(id).size() == 2;
        TransferDetail_t d;
        ASSERT_EQ(NRXC_GetFileTransferDetail(handle, NRX_UPLOAD, id.c_str(), &d), 0);
        EXPECT_GE(d.bytesDone, last) << "progress never goes back";
        EXPECT_LE(d.bytesDone, size);
        last = d.bytesDone;
    }
    EXPECT_EQ(FileEvents(id),
              (std::vector<std::string>{"16:0", "17:" + std::to_string(ZELT_E_FILE_ACCESS)}));
    kittest::FilePtr stored = Stored(NRX_UPLOAD, id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->FileState, 3);
    std::vector<int> states;
    for (const NRXSegment_t* s : stored->SegmentList) states.push_back(s->SegState);
    EXPECT_EQ(states, (std::vector<int>{2, 3})) << "the segment below the failure finished";
}

namespace {

// Segments of 512 KiB from a server that caps nothing: the user's cap alone holds.
class TransferCapTest : public TransferTest {
protected:
    TransferCapTest() : TransferTest({"--segment-size", std::to_string(kPart)}) {}
    static constexpr int kPart = 512 << 10;

    void Cap(unsigned option, uint64_t bitsPerSecond) {
        ASSERT_EQ(NRXC_SetOpt(handle, option, &bitsPerSecond, sizeof bitsPerSecond), 0);
    }
    uint64_t BytesDone(int direction, const std::string& id) {
        TransferDetail_t d{};
        NRXC_GetFileTransferDetail(handle, direction, id.c_str(), &d);
        return d.bytesDone;
    }
};

}  // namespace

// The user's cap holds when the server's answer caps nothing, and a running file follows a
// change of it within a second. Progress is read as confirmed (an upload's every 200 ms), so
// each bound allows half a second at its cap.
TEST_F(TransferCapTest, TheUsersCapHoldsAndARunningFileFollowsItsChangeWithinASecond) {
    using Clock = std::chrono::steady_clock;
    constexpr uint64_t kFirst = 8000000, kLater = 2000000;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    // Bits a cap lets through in `s` seconds, with 5 % and half a second at the cap for the
    // progress's granularity and a receiver that ran late on a busy machine (a quarter was
    // once exceeded by a third): no cap, or a change not followed (the first cap is four
    // times the later one), moves several times as much.
    const auto allowed = [](uint64_t cap, double s) { return 1.05 * cap * s + 0.5 * cap; };
    const std::string source = Source("capped.bin", 6 * kPart, 44);
    const std::string id = Package({FileEntry(source)}).at(0);
    struct {
        int direction;
        unsigned option;
        int event;
    } ways[] = {{NRX_UPLOAD, NRXOPT_UPLOAD_BITRATE, NRXEVT_UPLOAD_VERIFIED},
                {NRX_DOWNLOAD, NRXOPT_DOWNLOAD_BITRATE, NRXEVT_DOWNLOAD_VERIFIED}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.direction == NRX_UPLOAD ? "upload" : "download");
        Cap(way.option, kFirst);
        const Clock::time_point start = Clock::now();
        ASSERT_EQ(way.direction == NRX_UPLOAD
                      ? NRXC_SendFile(handle, id.c_str(), NRX_FLAG_POOL)
                      : NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), NRX_FLAG_POOL),
                  0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const uint64_t early = BytesDone(way.direction, id);
        EXPECT_LE(early * 8.0, allowed(kFirst, seconds(Clock::now() - start))) << early;
        Cap(way.option, kLater);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const Clock::time_point from = Clock::now();
        const uint64_t before = BytesDone(way.direction, id);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const uint64_t after = BytesDone(way.direction, id);
        EXPECT_LE((after - before) * 8.0, allowed(kLater, seconds(Clock::now() - from)))
            << before << " to " << after;
        Cap(way.option, 0);
        WaitFileEvent(id, way.event);
    }
    EXPECT_TRUE(SameBytes(ReadFileBytes(downloads + "/capped.bin"), ReadFileBytes(source)));
}

// An upload's segments may end out of order, so the sender may have a later segment and
// not an earlier one: a download stops at the gap (21) and moves the rest once it is there.
TEST_F(TransferRunTest, ADownloadStopsAtTheFirstSegmentTheSenderLacks) {
    const std::string source = Source("gap.bin", 3 * kSegment, 43);
    const std::string id = Package({FileEntry(source)}).at(0);
    ASSERT_EQ(NRXC_SendFile(handle, id.c_str(), 0), 0);
    WaitFileEvent(id, NRXEVT_UPLOAD_VERIFIED);
    const std::string middle = SegmentIds(id).at(1);
    auto setState = [&](int state) {
        std::string answer;
        ASSERT_EQ(handle->restSession->Post(
                      server.BaseUrl() + "/_devserver/segments/" + middle + "/upload_state",
                      "{\"upload_state\":" + std::to_string(state) + "}", &answer),
                  0);
    };
    setState(0);
    EXPECT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), 0), NRX_E_SENDER_INCOMPLETE);
    EXPECT_EQ(SegStates(NRX_DOWNLOAD, id), (std::vector<int>{2, 0, 0}));
    setState(2);
    EXPECT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), 0), 0);
    WaitFileEvent(id, NRXEVT_DOWNLOAD_VERIFIED);
    EXPECT_TRUE(SameBytes(ReadFileBytes(downloads + "/gap.bin"), ReadFileBytes(source)));
}
