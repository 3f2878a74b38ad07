// A download stopped half way whose partial file is then changed (written in bytes already
// received, truncated, replaced by another file, deleted or only touched) and resumed by a
// fresh client over the same store, with and without a digest on the record: the kit
// starts it afresh and it ends verified with the server's bytes. Left alone, the partial
// file resumes where it stopped. The clients are kit_transfer_child processes against a
// development server started per test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ChildTransferTest.h"
#include "FileBytes.h"
#include "NorixKit.h"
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

constexpr uint64_t kSegment = 64 * 1024;
constexpr size_t kFileSize = 32 * kSegment;
// Slow enough for a stop at half to land well before the end.
const std::string kRate = "128000000";
// Slow enough for a change at 90 % to land before the end.
const std::string kChangeRate = "100000000";

class PartialChangeTest : public kittest::ChildTransferTest {
protected:
    PartialChangeTest() : ChildTransferTest(kSegment) {}

    std::unique_ptr<nrx::test::ChildProcess> Client(const std::string& store,
                                                    std::vector<std::string> command,
                                                    std::vector<std::string> options = {}) {
        return kittest::StartClient(server_->RestPort(), Path(store), 0, command, options);
    }

    // data uploaded whole as name, the record with its MD5 or without a digest; its id.
    std::string Uploaded(const std::string& name, const std::string& data, bool md5) {
        const std::string source = Path(name);
        EXPECT_TRUE(WriteFileBytes(source, data));
        const std::string id = kittest::MakePackage(
            server_->RestPort(), Path("up.db"), 0, source,
            md5 ? std::vector<std::string>{"--digest", "1"} : std::vector<std::string>{});
        kittest::RunToEnd(Client("up.db", {"upload", id}));
        return id;
    }

    // A file of its own, uploaded whole (the server counts a file its user has downloaded
    // as finished), and where its download goes.
    struct Download {
        std::string data, id, store, folder, final, temp;
    };
    Download NewDownload(uint32_t seed, bool md5) {
        const std::string tag = std::to_string(seed);
        Download d;
        d.data = SeededBytes(kFileSize, seed);
        const std::string name = "source-" + tag + ".bin";
        d.id = Uploaded(name, d.data, md5);
        d.store = "down-" + tag + ".db";
        d.folder = Path("dl-" + tag);
        EXPECT_EQ(mkdir(d.folder.c_str(), 0755), 0);
        d.final = d.folder + "/" + name;
        d.temp = d.final + d.id + ".norix";
        return d;
    }

    // The download's stored record.
    Norix::NRXFile_t* Stored(const std::string& store, const std::string& fileId) {
        return StoredRecord(Path(store), NRX_DOWNLOAD, fileId);
    }

    // A client downloads until half the file is through and stops it, then ends. The
    // store then holds part of the file and its partial file's identity as it stands.
    void StopAtHalf(const std::string& store, const std::string& fileId, const std::string& folder,
                    const std::string& temp) {
        auto child = Client(store, {"download", fileId, folder},
                            {"--rate", kRate, "--stop-at", std::to_string(kFileSize / 2)});
        Said said = Next(*child);
        while (said.word == "resume" || said.word == "progress") said = Next(*child);
        EXPECT_EQ(said.word, "stopped");
        EXPECT_EQ(said.value, 0);
        child->WriteLine("end");
        EXPECT_EQ(child->Wait(), 1);
        Norix::NRXFile_t* record = Stored(store, fileId);
        EXPECT_EQ(record->FileState, Norix::kFileStopped);
        EXPECT_GT(record->FinishSize, 0u);
        EXPECT_LT(record->FinishSize, kFileSize);
        EXPECT_TRUE(record->PartialIdentity == varn::IdentifyFile(temp.c_str()))
            << "the kit's own writes are what it recorded";
        Norix::DestroyFile(record);
    }

    // A fresh client over the store resumes the download to its end: whether its progress
    // went back below where the store had it (the download started afresh).
    bool ResumedToTheEnd(const std::string& store, const std::string& fileId,
                         const std::string& folder) {
        auto child = Client(store, {"download", fileId, folder});
        Said said = Next(*child);
        EXPECT_EQ(said.word, "resume");
        const long long resumed = said.value;
        bool wentBack = false;
        for (said = Next(*child); said.word == "progress"; said = Next(*child))
            wentBack = wentBack || said.value < resumed;
        EXPECT_EQ(said.word, "done") << said.value;
        if (said.word != "done") child->WriteLine("end");
        child->Wait();
        return wentBack;
    }
};

TEST_F(PartialChangeTest, AChangedPartialFileIsFetchedAfreshAndEndsVerified) {
    const struct {
        const char* name;
        Change change;  // null: left alone
    } cases[] = {
        {"left alone", nullptr},
        {"written in bytes already received",
         [](const std::string& path) {
             const std::string other = SeededBytes(kFileSize / 4, 77);
             const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
             EXPECT_EQ(pwrite(fd, other.data(), other.size(), 0),
                       static_cast<ssize_t>(other.size()));
             close(fd);
         }},
        {"truncated to a quarter",
         [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), kFileSize / 4), 0); }},
        {"replaced by another file of its size",
         [](const std::string& path) {
             ASSERT_TRUE(WriteFileBytes(path + ".new", SeededBytes(kFileSize, 78)));
             ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
         }},
        {"deleted", [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); }},
        {"only touched",
         [](const std::string& path) {
             ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
         }},
    };
    uint32_t seed = 1;
    for (const bool md5 : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (md5 ? ", with MD5" : ", no digest"));
            const Download d = NewDownload(seed++, md5);
            const std::string &data = d.data, &id = d.id, &store = d.store, &folder = d.folder,
                              &final = d.final, &temp = d.temp;
            StopAtHalf(store, id, folder, temp);
            if (c.change) c.change(temp);
            EXPECT_EQ(ResumedToTheEnd(store, id, folder), c.change != nullptr);
            EXPECT_TRUE(SameBytes(ReadFileBytes(final), data));
            EXPECT_NE(access(temp.c_str(), F_OK), 0);
            Norix::NRXFile_t* record = Stored(store, id);
            EXPECT_EQ(record->FileState, Norix::kFileFinished);
            Norix::DestroyFile(record);
        }
    }
}

// A partial file changed while stopped that cannot be removed: its folder immutable (its
// files can still be written), or the file immutable too. The kit empties it and starts
// afresh, or, when it cannot even do that, refuses the download with 29; it never resumes
// the changed data. A user's file linked in under the partial's name is never emptied or
// written: refused alike. Once the folder can be written again the download ends with the
// server's bytes.
TEST_F(PartialChangeTest, AChangedPartialFileThatCannotBeRemovedIsNeverResumed) {
    const struct {
        const char* name;
        bool fileImmutable;
        bool theirs;  // the partial replaced by the user's file linked in under its name
    } cases[] = {{"its folder immutable", false, false},
                 {"its folder and the file immutable", true, false},
                 {"the user's file linked in, its folder immutable", false, true}};
    const std::string theirs = Path("theirs.txt");
    const std::string theirBytes = SeededBytes(kFileSize / 4, 78);
    ASSERT_TRUE(WriteFileBytes(theirs, theirBytes));
    uint32_t seed = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Download d = NewDownload(seed++, false);
        const std::string &data = d.data, &id = d.id, &store = d.store, &folder = d.folder,
                          &final = d.final, &temp = d.temp;
        StopAtHalf(store, id, folder, temp);
        if (c.theirs) {
            ASSERT_EQ(unlink(temp.c_str()), 0);
            ASSERT_EQ(link(theirs.c_str(), temp.c_str()), 0);
        } else {
            const std::string other = SeededBytes(kFileSize / 4, 77);
            const int fd = open(temp.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0),
                      static_cast<ssize_t>(other.size()));
            close(fd);
        }
        if (!nrx::test::SetImmutable(folder, true) ||
            (c.fileImmutable && !nrx::test::SetImmutable(temp, true))) {
            nrx::test::SetImmutable(folder, false);
            GTEST_SKIP() << "no immutable folder can be made here (chattr on this file system)";
        }
        // Once, and the file's flag only where it was set: a flag set again changes the
        // file's change time, which the run rightly takes for another process's change.
        bool released = false;
        const auto release = [&] {
            if (released) return;
            released = true;
            if (c.fileImmutable) nrx::test::SetImmutable(temp, false);
            nrx::test::SetImmutable(folder, false);
        };
        auto child = Client(store, {"download", id, folder});
        Said said = Next(*child);
        EXPECT_EQ(said.word, "resume");
        said = Next(*child);
        if (c.fileImmutable || c.theirs) {
            EXPECT_EQ(said.word, "refused");
            EXPECT_EQ(said.value, NRX_E_WRITE_REFUSED);
            EXPECT_NE(access(final.c_str(), F_OK), 0);
            release();
            ASSERT_TRUE(child->WriteLine("again"));
            said = Next(*child);
        }
        // Started: the changed data is gone by now; the final name needs the folder.
        release();
        for (; said.word == "progress"; said = Next(*child)) {
        }
        EXPECT_EQ(said.word, "done") << said.value;
        if (said.word != "done") child->WriteLine("end");
        child->Wait();
        EXPECT_TRUE(SameBytes(ReadFileBytes(final), data));
        EXPECT_TRUE(SameBytes(ReadFileBytes(theirs), theirBytes));
    }
}

// The partial file changed by another process while the download runs, at 40 % and at 90 %
// of it: bytes already received written over, the file cut to a quarter, or replaced by
// another file of its size. The kit never verifies other bytes than the sender's: what it
// did not write is found (by its own digests of the segments it wrote, or by the file no
// longer being the one it writes) and fetched again with code 13, which the program retries
// at once, as the test does here; the file ends verified with the server's bytes.
TEST_F(PartialChangeTest, APartialFileChangedWhileItIsReceivedIsFetchedAgainAndEndsVerified) {
    const std::string other = SeededBytes(kFileSize, 99);
    const struct {
        const char* name;
        Change change;
    } cases[] = {
        {"received bytes written over",
         [&](const std::string& path) {
             const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             EXPECT_EQ(pwrite(fd, other.data(), kFileSize / 4, kSegment),
                       static_cast<ssize_t>(kFileSize / 4));
             close(fd);
         }},
        {"cut to a quarter",
         [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), kFileSize / 4), 0); }},
        {"replaced by another file of its size",
         [&](const std::string& path) {
             ASSERT_TRUE(WriteFileBytes(path + ".new", other));
             ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
         }},
    };
    uint32_t seed = 200;
    for (const bool md5 : {false, true}) {
        for (const uint64_t percent : {40, 90}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(percent) + " %" +
                             (md5 ? ", with MD5" : ", no digest"));
                const Download d = NewDownload(seed++, md5);
                const std::string &data = d.data, &id = d.id, &folder = d.folder, &final = d.final,
                                  &temp = d.temp;
                auto child = Client(d.store, {"download", id, folder}, {"--rate", kChangeRate});
                bool changed = false;
                Said said = Next(*child);
                for (; said.word != "done"; said = Next(*child)) {
                    if (said.word == "stopped") {
                        EXPECT_EQ(said.value, NRX_E_TEMP_DAMAGED) << "fetched again, no other end";
                        ASSERT_TRUE(child->WriteLine("again"));
                        continue;
                    }
                    ASSERT_TRUE(said.word == "resume" || said.word == "progress") << said.word;
                    if (!changed &&
                        static_cast<uint64_t>(said.value) * 100 >= kFileSize * percent) {
                        ASSERT_EQ(access(temp.c_str(), F_OK), 0) << "the download is still running";
                        c.change(temp);
                        changed = true;
                    }
                }
                EXPECT_TRUE(changed);
                EXPECT_EQ(child->Wait(), 0);
                EXPECT_TRUE(SameBytes(ReadFileBytes(final), data));
            }
        }
    }
}

}  // namespace
