// An upload whose source changes after the kit took it up: stopped at about a quarter,
// then the source renamed over, written in place, truncated, extended or only touched, and
// sent again by a fresh client over the same store; or written while its segments are
// being sent. The kit ends each with 27 and never reports it verified, and the server
// keeps only the bytes of the file as it was added. A store written before identities
// were kept resumes its upload only with a digest on the record. The clients
// are kit_transfer_child processes against a development server started per test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ChildTransferTest.h"
#include "FileBytes.h"
#include "NorixKit.h"
#include "ServerUploads.h"
#include "TransferChildClient.h"
#include "file_identity.h"
#include "filemem/RecordStates.h"

namespace {

using kittest::Change;
using kittest::Next;
using kittest::Said;
using nrx::test::ReadFileBytes;
using nrx::test::SameBytes;
using nrx::test::SeededBytes;
using nrx::test::WriteFileBytes;

constexpr uint64_t kSegment = 32 * 1024;
// More segments than a run sends at once, so that later ones open after a change.
constexpr size_t kFileSize = 64 * kSegment;
// A fresh client's: fast enough for a session to end within its time-outs in a
// thread-sanitized build.
const std::string kRate = "64000000";
// For an upload cut or a source written while it runs: the three quarters left take 3 s, so
// the cut or the write lands while segments are still to be read, also when the test waits
// for a core (at 64 Mbit/s they took 0.2 s, and loaded runs saw the upload verified before
// the write and finished before the cut).
const std::string kSlowRate = "4000000";

// Another file of the same size renamed over the source.
Change RenamedOver(uint32_t seed) {
    return [seed](const std::string& path) {
        ASSERT_TRUE(WriteFileBytes(path + ".new", SeededBytes(kFileSize, seed)));
        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    };
}

// The source's first size bytes written anew, in place.
Change WrittenInPlace(size_t size, uint32_t seed) {
    return [size, seed](const std::string& path) {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const std::string bytes = SeededBytes(size, seed);
        EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        close(fd);
    };
}

void Execute(const std::string& db, const std::string& statements) {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(c, statements.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(c);
}

class SourceChangeTest : public kittest::ChildTransferTest {
protected:
    SourceChangeTest() : ChildTransferTest(kSegment), store_(Path("up.db")) {}

    // A source of seeded bytes in a package of its own; its file id.
    std::string Added(const std::string& path, const std::string& data,
                      const std::vector<std::string>& options = {}) {
        EXPECT_TRUE(WriteFileBytes(path, data));
        return kittest::MakePackage(server_->RestPort(), store_, 0, path, options);
    }

    std::unique_ptr<nrx::test::ChildProcess> Uploader(const std::string& fileId,
                                                      const std::string& rate = kRate) {
        return kittest::StartClient(server_->RestPort(), store_, 0, {"upload", fileId},
                                    {"--rate", rate});
    }

    // Starts a client at the slow rate and lets it send until it reports at least share of the file
    // done and its store counts a segment as sent; the client, still sending.
    std::unique_ptr<nrx::test::ChildProcess> SendUntil(const std::string& fileId, double share) {
        auto child = Uploader(fileId, kSlowRate);
        Said said = Next(*child);
        EXPECT_EQ(said.word, "resume");
        while (static_cast<double>(said.value) < share * kFileSize || StoredDone(fileId) == 0) {
            said = Next(*child);
            if (said.word != "progress") {
                ADD_FAILURE() << "the upload ended before a share of " << share << ": " << said.word
                              << " " << said.value;
                break;
            }
        }
        return child;
    }

    // A source added (with an MD5 on its record when md5), its upload killed once a quarter
    // is sent; its file id.
    std::string AddedAndCut(const std::string& path, const std::string& data, bool md5) {
        const std::string id =
            Added(path, data,
                  md5 ? std::vector<std::string>{"--digest", "1"} : std::vector<std::string>{});
        auto child = SendUntil(id, 0.25);
        kittest::KillClient(*child);
        return id;
    }

    // Reads the client to its end, past its progress; its last word. A client that
    // reports its file verified must have put the source's bytes on the server.
    Said Ending(nrx::test::ChildProcess& child, const std::string& fileId,
                const std::string& source) {
        Said said = Next(child);
        while (said.word == "resume" || said.word == "progress") said = Next(child);
        if (said.word == "done") {
            EXPECT_TRUE(SameBytes(ReadFileBytes(kittest::ServerFile(server_->DataDir(), fileId)),
                                  ReadFileBytes(source)));
        } else {
            child.WriteLine("end");
        }
        child.Wait();
        return said;
    }

    // The upload's stored record.
    Norix::NRXFile_t* Stored(const std::string& fileId) {
        return StoredRecord(store_, NRX_UPLOAD, fileId);
    }

    uint64_t StoredDone(const std::string& fileId) {
        Norix::NRXFile_t* record = Stored(fileId);
        const uint64_t done = record->FinishSize;
        Norix::DestroyFile(record);
        return done;
    }

    const std::string store_;
};

// Stopped at a quarter, changed, sent again by a fresh client: refused with 27 before
// anything more is sent, with or without a digest on the record.
TEST_F(SourceChangeTest, ASourceChangedSinceItWasAddedIsNeverSentAgain) {
    const struct {
        const char* name;
        Change change;
        bool md5;
    } cases[] = {
        {"renamed over by another file of the same size", RenamedOver(99), false},
        // The first half: the segments a run sends at once, some of them through.
        {"written in place in bytes already sent", WrittenInPlace(kFileSize / 2, 98), false},
        {"truncated",
         [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), kFileSize / 2), 0); },
         false},
        {"extended",
         [](const std::string& path) {
             ASSERT_EQ(truncate(path.c_str(), kFileSize + kSegment), 0);
         },
         false},
        {"only touched",
         [](const std::string& path) {
             ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
         },
         false},
        {"renamed over, with MD5", RenamedOver(97), true},
        {"written in place, with MD5", WrittenInPlace(7, 96), true},
    };
    uint32_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = folder_.path() + "/source-" + std::to_string(seed) + ".bin";
        const std::string data = SeededBytes(kFileSize, seed++);
        const std::string id = AddedAndCut(source, data, c.md5);
        c.change(source);

        auto fresh = Uploader(id);
        const Said said = Ending(*fresh, id, source);
        EXPECT_EQ(said.word, "refused");
        EXPECT_EQ(said.value, NRX_E_SOURCE_CHANGED);
        kittest::ExpectRecordedSegmentsHold(server_->DataDir(), id, data);
        Norix::NRXFile_t* record = Stored(id);
        EXPECT_NE(record->FileState, Norix::kFileFinished);
        Norix::DestroyFile(record);
    }
}

// Written while its segments are being sent: the run ends with 27 at the next segment's
// open, or before its verification when every segment was under way already.
TEST_F(SourceChangeTest, ASourceWrittenDuringTheUploadEndsItUnverified) {
    const std::string source = folder_.path() + "/running.bin";
    const std::string data = SeededBytes(kFileSize, 7);
    const std::string id = Added(source, data);
    auto child = SendUntil(id, 0.25);
    WrittenInPlace(kFileSize, 8)(source);
    const Said said = Ending(*child, id, source);
    EXPECT_EQ(said.word, "stopped");
    EXPECT_EQ(said.value, NRX_E_SOURCE_CHANGED);
}

// A store whose upload rows have no identity columns (written before they were kept)
// gets them at registration. Its upload sent in part then resumes only with a digest on
// the record, which the server checks the whole file against: the source is taken as it
// is and the upload ends verified, or, with the source rewritten meanwhile, stopped. One
// without a digest is refused with 27, changed or not: nothing could tell a mix.
TEST_F(SourceChangeTest, AStoreWrittenBeforeIdentitiesResumesOnlyWithADigest) {
    const struct {
        const char* name;
        bool md5;
        bool rewritten;
        const char* outcome;  // the fresh client's last word
        int code;
    } cases[] = {
        {"no digest, unchanged", false, false, "refused", NRX_E_SOURCE_CHANGED},
        {"no digest, rewritten", false, true, "refused", NRX_E_SOURCE_CHANGED},
        {"MD5, unchanged", true, false, "done", 0},
        {"MD5, rewritten", true, true, "stopped", NRX_E_VERIFY_FAILED},
    };
    uint32_t seed = 11;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = folder_.path() + "/old-" + std::to_string(seed) + ".bin";
        const std::string data = SeededBytes(kFileSize, seed++);
        const std::string id = AddedAndCut(source, data, c.md5);
        std::string drop;
        for (const char* column : Norix::kSourceIdentityColumns)
            drop += std::string("alter table file_upload drop column ") + column + ";";
        Execute(store_, drop);
        Norix::NRXFile_t* before = Stored(id);
        EXPECT_FALSE(before->SourceIdentity.known);
        EXPECT_GT(before->FinishSize, 0u) << "the resume has something to keep";
        Norix::DestroyFile(before);
        if (c.rewritten) WrittenInPlace(kFileSize, seed + 100)(source);

        auto fresh = Uploader(id);
        const Said said = Ending(*fresh, id, source);
        EXPECT_EQ(said.word, c.outcome);
        if (said.word != "done") {
            EXPECT_EQ(said.value, c.code);
        }
        Norix::NRXFile_t* after = Stored(id);
        EXPECT_EQ(after->FileState == Norix::kFileFinished, said.word == "done");
        if (said.word == "done") {
            EXPECT_TRUE(
                SameBytes(ReadFileBytes(kittest::ServerFile(server_->DataDir(), id)), data));
            EXPECT_TRUE(after->SourceIdentity == varn::IdentifyFile(source.c_str()));
        }
        Norix::DestroyFile(after);
    }
}

}  // namespace
