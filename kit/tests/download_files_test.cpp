// The files the kit keeps beside a download, through the exported calls against the
// development server: a segment's resume file written at a stop, an empty file made at its
// final name, and the bytes a resumed segment got in an earlier run. Whatever stands at a
// name the kit uses (a link to a file or a folder outside, a link to nowhere, a FIFO, a
// user's file) is never written through, followed, waited on or taken as the kit's own.
// Every case compares the bytes at the destination with the sender's, and every file outside
// the download folder and the user's own, before and after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "Poll.h"
#include "TransferFixture.h"
#include "compat/file.h"
#include "filemem/RecordStates.h"
#include "store/CSqlOperator.h"

using namespace Norix;
using kittest::FilePtr;

namespace {

constexpr uint64_t kMiB = 1 << 20;
// Slow enough for a stop, and a write beside the kit's, to land inside a segment.
constexpr uint64_t kSlow = 8000000;

// What stands under root, by path: its kind, and a regular file's bytes or a link's target.
std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> seen;
    const std::function<void(const std::string&)> walk = [&](const std::string& path) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return;
        if (S_ISREG(st.st_mode)) {
            seen[path] = "file " + nrx::test::ReadFileBytes(path);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(path.c_str(), target, sizeof target);
            seen[path] = "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISDIR(st.st_mode)) {
            seen[path] = "folder";
            for (const std::string& name : nrx::test::EntryNames(path)) walk(path + "/" + name);
        } else {
            seen[path] = "other " + std::to_string(st.st_mode & S_IFMT);
        }
    };
    walk(root);
    return seen;
}

// Segments of 1 MiB; a folder outside the downloads holding a user's file.
class DownloadFilesTest : public kittest::TransferTest {
protected:
    DownloadFilesTest()
        : TransferTest({"--segment-size", std::to_string(kMiB), "--max-bitrate", "1000000000"}) {}

    void SetUp() override {
        TransferTest::SetUp();
        ASSERT_TRUE(nrx::test::WriteFileBytes(theirs, "the user's own file"));
    }

    void Cap(uint64_t bitsPerSecond) {
        ASSERT_EQ(
            NRXC_SetOpt(handle, NRXOPT_DOWNLOAD_BITRATE, &bitsPerSecond, sizeof bitsPerSecond), 0);
    }

    // A file of size bytes uploaded whole, its MD5 on the record when md5; its id.
    std::string Uploaded(const std::string& name, size_t size, uint32_t seed, bool md5 = false) {
        FileEntity_t entry = FileEntry(Source(name, size, seed));
        if (md5) {
            entry.digestMethod = kDigestMd5;
            EXPECT_EQ(file_md5(entry.absolutePath, entry.digest, sizeof entry.digest), 0);
        }
        const std::string id = Package({entry}).at(0);
        const int rc = NRXC_SendFile(handle, id.c_str(), 0);
        EXPECT_TRUE(rc == NRX_OK || (size == 0 && rc == NRX_E_ALL_TRANSFERRED)) << rc;
        WaitFileEvent(id, NRXEVT_UPLOAD_VERIFIED);
        return id;
    }

    TransferDetail_t Detail(const std::string& id) {
        TransferDetail_t detail{};
        EXPECT_EQ(NRXC_GetFileTransferDetail(handle, NRX_DOWNLOAD, id.c_str(), &detail), 0);
        return detail;
    }

    // Until the running download has moved more than bytes.
    void WaitForBytes(const std::string& id, uint64_t bytes) {
        ASSERT_TRUE(nrx::test::PollUntil([&] {
            const TransferDetail_t d = Detail(id);
            return d.state == kFileTransferring && d.bytesDone > bytes;
        }));
    }

    // The stop call's result; one that waits fails the test instead of holding it.
    int Stop(const std::string& id) {
        std::future<int> stopped = std::async(
            std::launch::async, [&] { return NRXC_StopReceiveFile(handle, id.c_str()); });
        if (stopped.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the stop waits";
            for (const std::string& fifo : fifos) close(open(fifo.c_str(), O_RDWR | O_NONBLOCK));
        }
        return stopped.get();
    }

    // Downloads the file (again after a refetch, as the program retries 13) until a verdict
    // other than 13: its last stop code, 0 once verified.
    int ReceiveToTheEnd(const std::string& id) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            const size_t before = FileEvents(id).size();
            const int rc = NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), NRX_FLAG_POOL);
            if (rc != 0 && rc != NRX_E_ALL_TRANSFERRED) return rc;
            const kittest::Heard verdict = Verdict(id, before);
            if (verdict.event == NRXEVT_DOWNLOAD_VERIFIED) return 0;
            const int code = verdict.info.code;
            refetched += code == NRX_E_TEMP_DAMAGED;
            if (code != NRX_E_TEMP_DAMAGED) return code;
        }
        return -1;
    }

    // The file's first verdict (35, or 33 with its code) after its first `from` events.
    kittest::Heard Verdict(const std::string& id, size_t from) {
        kittest::Heard verdict{};
        events.WaitUntil([&](const std::vector<kittest::Heard>& heard) {
            size_t seen = 0;
            for (const kittest::Heard& h : heard) {
                if (id != h.info.fileId || seen++ < from) continue;
                if (h.event == NRXEVT_DOWNLOAD_VERIFIED || h.event == NRXEVT_DOWNLOAD_STOP) {
                    verdict = h;
                    return true;
                }
            }
            return false;
        });
        return verdict;
    }

    void ExpectSenderBytes(const std::string& id, const std::string& name) {
        EXPECT_TRUE(kittest::SameBytes(nrx::test::ReadFileBytes(downloads + "/" + name),
                                       nrx::test::ReadFileBytes(folder.path() + "/" + name)));
        FilePtr stored = Stored(NRX_DOWNLOAD, id);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->FileState, kFileFinished);
        EXPECT_EQ(stored->FilePath_Abs, downloads + "/" + name);
    }

    nrx::test::TempDir outside;
    const std::string theirs = outside.path() + "/theirs.txt";
    std::vector<std::string> fifos;  // freed by a stop that waits on them
    int refetched = 0;               // verdicts of 13 ReceiveToTheEnd met
};

// A stop while something else stands at the segments' resume files: a link to the user's
// file outside, a link to nowhere in a folder outside, a FIFO, the user's file linked in
// under the name. The stop ends at once with no code of its own, nothing outside is
// written or made, what stands there stays; the download then ends with the sender's bytes.
TEST_F(DownloadFilesTest, WhatStandsAtAResumeFilesNameIsNeverWrittenThroughOrWaitedOn) {
    const struct {
        const char* what;
        std::function<void(const std::string& resume)> place;
    } cases[] = {
        {"link to a file outside",
         [&](const std::string& resume) { ASSERT_EQ(symlink(theirs.c_str(), resume.c_str()), 0); }},
        {"link to nowhere outside",
         [&](const std::string& resume) {
             const std::string nowhere = outside.path() + resume.substr(resume.rfind('/'));
             ASSERT_EQ(symlink(nowhere.c_str(), resume.c_str()), 0);
         }},
        {"FIFO",
         [&](const std::string& resume) {
             ASSERT_EQ(mkfifo(resume.c_str(), 0600), 0);
             fifos.push_back(resume);
         }},
        {"the user's file linked in",
         [&](const std::string& resume) { ASSERT_EQ(link(theirs.c_str(), resume.c_str()), 0); }},
    };
    uint32_t seed = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "segments-" + std::to_string(seed) + ".bin";
        const std::string id = Uploaded(name, 3 * kMiB, seed++);
        Cap(kSlow);
        ASSERT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), NRX_FLAG_POOL), 0);
        WaitForBytes(id, kMiB / 4);
        std::vector<std::string> resumes;
        for (const std::string& segment : SegmentIds(id)) {
            resumes.push_back(downloads + "/." + segment + ".rbm");
            c.place(resumes.back());
        }
        const std::map<std::string, std::string> before = Snapshot(outside.path());
        const std::map<std::string, std::string> placed = Snapshot(downloads);

        EXPECT_EQ(Stop(id), NRX_OK);
        const std::vector<std::string> heard = WaitFileEvent(id, NRXEVT_DOWNLOAD_STOP);
        EXPECT_EQ(heard.back(), "33:0") << "the stop's own end";
        EXPECT_EQ(Snapshot(outside.path()), before);
        for (const std::string& resume : resumes)
            EXPECT_EQ(Snapshot(resume).at(resume), placed.at(resume)) << resume;

        Cap(0);
        EXPECT_EQ(ReceiveToTheEnd(id), 0);
        ExpectSenderBytes(id, name);
        EXPECT_EQ(Snapshot(outside.path()), before);
        for (const std::string& resume : resumes) {
            EXPECT_EQ(Snapshot(resume).at(resume), placed.at(resume)) << resume;
            ASSERT_EQ(unlink(resume.c_str()), 0);
        }
        fifos.clear();
    }
}

// The user's own files at the segments' resume file names before the kit ever received any
// of the file: none can be the kit's, so each is moved aside with its bytes, never removed,
// and the download ends with the sender's bytes.
TEST_F(DownloadFilesTest, UserFilesAtResumeFileNamesBeforeAFirstStartAreKept) {
    const std::string name = "first-start.bin";
    const std::string id = Uploaded(name, 3 * kMiB, 61);
    const std::vector<std::string> segments = SegmentIds(id);
    ASSERT_FALSE(segments.empty());
    for (const std::string& segment : segments)
        ASSERT_TRUE(nrx::test::WriteFileBytes(downloads + "/." + segment + ".rbm", segment));
    EXPECT_EQ(ReceiveToTheEnd(id), 0);
    ExpectSenderBytes(id, name);
    std::multiset<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(downloads))
        if (entry.path().filename() != name) kept.insert(nrx::test::ReadFileBytes(entry.path()));
    EXPECT_EQ(kept, std::multiset<std::string>(segments.begin(), segments.end()));
}

// An empty file whose name is taken: by the user's own file, a link to it, a link to nowhere
// in a folder outside, a FIFO. The kit makes a new empty file under the free "name(1)",
// records that one and verifies it; what stood there, and everything outside, stays as it
// was.
TEST_F(DownloadFilesTest, AnEmptyFileTakesAFreeNameAndIsTheOneVerified) {
    const struct {
        const char* what;
        std::function<void(const std::string& path)> take;
    } cases[] = {
        {"the user's own file",
         [](const std::string& path) {
             ASSERT_TRUE(nrx::test::WriteFileBytes(path, "nineteen bytes here"));
         }},
        {"a link to the user's file",
         [&](const std::string& path) { ASSERT_EQ(symlink(theirs.c_str(), path.c_str()), 0); }},
        {"a link to nowhere outside",
         [&](const std::string& path) {
             ASSERT_EQ(symlink((outside.path() + "/made.txt").c_str(), path.c_str()), 0);
         }},
        {"a FIFO", [&](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "empty" + std::to_string(n++) + ".txt";
        const std::string id = Uploaded(name, 0, 0);
        const std::string taken = downloads + "/" + name;
        c.take(taken);
        const std::map<std::string, std::string> before = Snapshot(outside.path());
        const std::map<std::string, std::string> there = Snapshot(taken);

        EXPECT_EQ(ReceiveToTheEnd(id), 0);
        const std::string made = downloads + "/empty" + std::to_string(n - 1) + "(1).txt";
        struct stat st;
        ASSERT_EQ(lstat(made.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        FilePtr stored = Stored(NRX_DOWNLOAD, id);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->FileState, kFileFinished);
        EXPECT_EQ(stored->FilePath_Abs, made) << "the record names the file the kit made";
        EXPECT_EQ(Snapshot(taken), there);
        EXPECT_EQ(Snapshot(outside.path()), before);
    }
}

// The resumed segments' tests over each protocol backend: 0 UDP, 1 WebSocket (whose resumed
// session writes the end of the last run's bytes again).
class ResumedSegmentTest : public DownloadFilesTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        DownloadFilesTest::SetUp();
        const int backend = GetParam();
        ASSERT_EQ(NRXC_SetOpt(handle, NRXOPT_PROTOCOL_BACKEND, &backend, sizeof backend), 0);
    }
};
INSTANTIATE_TEST_SUITE_P(Backends, ResumedSegmentTest, ::testing::Values(0, 1));

// The resume file of a segment: where its bitmap's first block lies in the file (offset),
// from its start offset and first set bit; false without one.
bool ReceivedBlock(const std::string& resume, uint64_t* offset, uint32_t* block) {
    const std::string bytes = nrx::test::ReadFileBytes(resume);
    if (bytes.size() < 36 || bytes.compare(0, 3, "RBM") != 0) return false;
    const auto be = [&](size_t at, size_t width) {
        uint64_t v = 0;
        for (size_t i = 0; i < width; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
        return v;
    };
    *block = static_cast<uint32_t>(be(8, 2));
    const uint64_t start = be(24, 8);
    if (start > 0) {
        *offset = 0;
        return true;
    }
    for (size_t i = 32; i + 4 < bytes.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            if (static_cast<uint8_t>(bytes[i]) & (0x80 >> bit)) {
                *offset = ((i - 32) * 8 + static_cast<size_t>(bit)) * *block;
                return true;
            }
        }
    }
    return false;
}

// A download stopped inside its segments and resumed; once the resumed run is under way,
// another process writes into bytes of a segment that the first run received. Without a
// digest of the server's, the segment's digest is the one kept as those bytes arrived: the
// other bytes are found and fetched again (13), never verified.
TEST_P(ResumedSegmentTest, BytesWrittenIntoAResumedSegmentAreNeverVerified) {
    const std::string name = "resumed.bin";
    const std::string id = Uploaded(name, 4 * kMiB, 60);
    const std::string temp = downloads + "/" + name + id + ".norix";
    Cap(kSlow);
    ASSERT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), NRX_FLAG_POOL), 0);
    WaitForBytes(id, kMiB + kMiB / 2);
    ASSERT_EQ(Stop(id), NRX_OK);
    WaitFileEvent(id, NRXEVT_DOWNLOAD_STOP);
    // A block a segment not through got in this run.
    uint64_t at = 0;
    bool found = false;
    FilePtr stopped = Stored(NRX_DOWNLOAD, id);
    ASSERT_NE(stopped, nullptr);
    for (const NRXSegment_t* s : stopped->SegmentList) {
        uint64_t offset = 0;
        uint32_t block = 0;
        if (found || s->SegState == kSegmentDone ||
            !ReceivedBlock(downloads + "/." + s->Segment_ID + ".rbm", &offset, &block))
            continue;
        at = static_cast<uint64_t>(s->SegIndex) * kMiB + offset;
        found = true;
    }
    ASSERT_TRUE(found) << "no segment half received";

    const size_t resumedEvents = FileEvents(id).size();
    ASSERT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), NRX_FLAG_POOL), 0);
    const uint64_t resumed = Detail(id).bytesDone;
    WaitForBytes(id, resumed);
    const std::string other(4096, 'x');
    const int fd = open(temp.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, other.data(), other.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(other.size()));
    close(fd);
    Cap(0);
    const kittest::Heard verdict = Verdict(id, resumedEvents);
    EXPECT_EQ(verdict.event, NRXEVT_DOWNLOAD_STOP);
    EXPECT_EQ(verdict.info.code, NRX_E_TEMP_DAMAGED) << "fetched again";
    EXPECT_EQ(ReceiveToTheEnd(id), 0);
    ExpectSenderBytes(id, name);
}

// A segment stopped half way under a store of the kit before the digests of received bytes
// were kept (its row has none): the bytes of that run have no digest of their own. With the
// server's digest the file is checked whole against it; without one, the segment is fetched
// again (13) before the file is verified. Either way the file ends with the sender's bytes.
TEST_P(ResumedSegmentTest, AResumeKeptWithoutDigestsIsCheckedByTheServerOrFetchedAgain) {
    for (const bool md5 : {true, false}) {
        SCOPED_TRACE(md5 ? "with the server's MD5" : "without a digest");
        const std::string name = md5 ? "kept-md5.bin" : "kept.bin";
        const std::string id = Uploaded(name, 3 * kMiB, md5 ? 70 : 71, md5);
        Cap(kSlow);
        ASSERT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), NRX_FLAG_POOL), 0);
        WaitForBytes(id, kMiB / 2);
        ASSERT_EQ(Stop(id), NRX_OK);
        WaitFileEvent(id, NRXEVT_DOWNLOAD_STOP);
        {
            // What such a store holds: no pieces with any segment.
            CSqlOperator store;
            store.SetCurrentDatabase(folder.path() + "/file_record.db");
            FilePtr record(NewFileInfo());
            ASSERT_TRUE(store.GetFileInfo(NRX_DOWNLOAD, id, record.get()));
            bool kept = false;
            for (NRXSegment_t* s : record->SegmentList) {
                kept = kept || !s->Received.empty();
                s->Received.clear();
            }
            EXPECT_TRUE(kept) << "this kit keeps them";
            ASSERT_TRUE(store.PersistentFileInfo(NRX_DOWNLOAD, record.get()));
        }
        Cap(0);
        refetched = 0;
        EXPECT_EQ(ReceiveToTheEnd(id), 0);
        EXPECT_EQ(refetched, md5 ? 0 : 1);
        ExpectSenderBytes(id, name);
    }
}

}  // namespace
