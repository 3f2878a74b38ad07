// A transfer survives its client or its server being killed (SIGKILL) at seeded points
// and restarted over the same store, folders and data, and a download survives a full
// disk. The clients are kit_transfer_child processes; the server is a development server
// started per test.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "DevServerProcess.h"
#include "FileBytes.h"
#include "NorixKit.h"
#include "OtherUser.h"
#include "SmallFileSystem.h"
#include "TempDir.h"
#include "TransferChildClient.h"
#include "filemem/RecordStates.h"
#include "store/CSqlOperator.h"

namespace {

using kittest::Next;
using kittest::Parse;
using kittest::RunToEnd;
using kittest::Said;
using nrx::test::ReadFileBytes;
using nrx::test::SameBytes;

constexpr uint64_t kSegment = 256 * 1024;
// Six segments, the last one short.
constexpr int kSegments = 6;
constexpr size_t kFileSize = (kSegments - 1) * kSegment + 7777;
constexpr int kKillPoints = 5;
const std::string kName = "data.bin";

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Where segment `index` ends in the file.
uint64_t SegmentEnd(int index) {
    return std::min<uint64_t>((index + 1) * kSegment, kFileSize);
}

// Progress figures at which a run is cut, ascending, drawn from seed.
std::vector<uint64_t> KillPoints(uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<uint64_t> at(1, kFileSize);
    std::vector<uint64_t> points(kKillPoints);
    for (uint64_t& point : points) point = at(random);
    std::sort(points.begin(), points.end());
    return points;
}

class RecoveryTest : public ::testing::TestWithParam<int> {
protected:
    RecoveryTest() : source_(folder_.path() + "/" + kName), downloads_(folder_.path() + "/dl") {
        config_.dataDir = folder_.path() + "/server";
        config_.extraArgs = {"--segment-size", std::to_string(kSegment)};
        server_ = std::make_unique<nrx::test::DevServerProcess>(config_);
        // Restarts keep the address the clients were given.
        config_.restPort = server_->RestPort();

        std::mt19937 random(7);
        data_.resize(kFileSize);
        for (char& c : data_) c = static_cast<char>(random());
        EXPECT_TRUE(nrx::test::WriteFileBytes(source_, data_));
        mkdir(downloads_.c_str(), 0755);
        fileId_ = MakePackage();
    }

    std::string Store(const std::string& role) const { return folder_.path() + "/" + role + ".db"; }
    std::string Final() const { return downloads_ + "/" + kName; }

    // options: the child's own options beyond its port, store and backend.
    std::unique_ptr<nrx::test::ChildProcess> Client(const std::string& role,
                                                    std::vector<std::string> command,
                                                    std::vector<std::string> options = {}) {
        return kittest::StartClient(config_.restPort, Store(role), GetParam(), command, options);
    }
    std::unique_ptr<nrx::test::ChildProcess> Uploader() {
        return Client("up", {"upload", fileId_});
    }
    std::unique_ptr<nrx::test::ChildProcess> Downloader(std::vector<std::string> options = {}) {
        return Client("down", {"download", fileId_, downloads_}, std::move(options));
    }

    std::string MakePackage() {
        return kittest::MakePackage(config_.restPort, Store("up"), GetParam(), source_);
    }

    // No partial data ever carries the final name.
    void ExpectNoPartialFinal() {
        if (Exists(Final())) {
            EXPECT_TRUE(SameBytes(ReadFileBytes(Final()), data_));
        }
    }

    // The download arrived whole under its own name, and nothing else is left.
    void ExpectDownloaded() {
        EXPECT_TRUE(SameBytes(ReadFileBytes(Final()), data_));
        EXPECT_EQ(Names(downloads_), std::vector<std::string>{kName});
    }

    // The download's segments that its store counts as done, by index, with its file
    // state in *state. A done segment's bytes are in the temporary file until the file is
    // verified and renamed; a run cut off between the rename and its record leaves them
    // under the final name, the file still transferred.
    std::set<int> StoredDone(int* state) {
        std::set<int> done;
        Norix::CSqlOperator store;
        store.SetCurrentDatabase(Store("down"));
        Norix::NRXFile_t* record = Norix::NewFileInfo();
        EXPECT_TRUE(store.GetFileInfo(NRX_DOWNLOAD, fileId_, record));
        *state = record->FileState;
        const std::string tempPath = Final() + fileId_ + ".norix";
        const bool renamed = *state == Norix::kFileTransferred && !Exists(tempPath);
        const std::string temp = ReadFileBytes(renamed ? Final() : tempPath);
        for (const Norix::NRXSegment_t* segment : record->SegmentList) {
            if (segment->SegState != Norix::kSegmentDone) continue;
            done.insert(segment->SegIndex);
            if (*state == Norix::kFileFinished) continue;
            const size_t at = static_cast<size_t>(segment->SegIndex) * kSegment;
            const std::string got = at < temp.size() ? temp.substr(at, segment->SegSize) : "";
            EXPECT_TRUE(SameBytes(got, data_.substr(at, segment->SegSize)))
                << "segment " << segment->SegIndex;
        }
        Norix::DestroyFile(record);
        return done;
    }

    // Bytes of the segments a client's store counts as done.
    uint64_t DoneBytes(const std::string& role, int direction) {
        Norix::CSqlOperator store;
        store.SetCurrentDatabase(Store(role));
        Norix::NRXFile_t* record = Norix::NewFileInfo();
        EXPECT_TRUE(store.GetFileInfo(direction, fileId_, record));
        uint64_t bytes = 0;
        for (const Norix::NRXSegment_t* segment : record->SegmentList)
            if (segment->SegState == Norix::kSegmentDone) bytes += segment->SegSize;
        Norix::DestroyFile(record);
        return bytes;
    }

    // After a write failed at `limit`: the download is stopped, and only segments whose
    // bytes all lie below the limit are done. Not every one of them need be: a segment that
    // had not started when the write failed is left for the next start (which segments were
    // running then depends on the machine's timing).
    void ExpectStoredBelow(uint64_t limit) {
        int state = -1;
        const std::set<int> done = StoredDone(&state);
        EXPECT_EQ(state, Norix::kFileStopped);
        for (int index : done) EXPECT_LE(SegmentEnd(index), limit) << "segment " << index;
    }

    // Kills the client at each point, checks what it leaves, and starts it again; the
    // last run goes to the end. A download's store alone decides what is fetched again
    // (for uploads the server does): there, every segment it counts as done is on disk,
    // and a restarted run keeps every one of them. Several segments run at once, so a
    // kill finds some of them half way.
    void KillClientAt(const std::vector<uint64_t>& points, int direction) {
        const bool download = direction == NRX_DOWNLOAD;
        uint64_t kept = 0;
        for (uint64_t point : points) {
            SCOPED_TRACE("kill at " + std::to_string(point));
            auto child = download ? Downloader() : Uploader();
            Said said = Next(*child);
            ASSERT_EQ(said.word, "resume");
            if (download) {
                EXPECT_GE(static_cast<uint64_t>(said.value), kept);
            }
            uint64_t reached = static_cast<uint64_t>(said.value);
            while (reached < point) {
                said = Next(*child);
                if (said.word == "done") return;
                ASSERT_EQ(said.word, "progress") << said.value;
                reached = static_cast<uint64_t>(said.value);
            }
            kittest::KillClient(*child);
            ExpectNoPartialFinal();
            if (download) {
                int state = -1;
                kept = 0;
                for (int index : StoredDone(&state))
                    kept += SegmentEnd(index) - static_cast<uint64_t>(index) * kSegment;
            }
        }
        RunToEnd(download ? Downloader() : Uploader());
    }

    // Runs the client to its end while the server is killed at each point and started
    // again over its data; a transfer the kill stopped is started anew.
    void KillServerAt(const std::vector<uint64_t>& points, nrx::test::ChildProcess& child) {
        size_t next = 0;
        for (Said said = Next(child); said.word != "done"; said = Next(child)) {
            if (said.word == "stopped" || said.word == "refused") {
                ASSERT_TRUE(child.WriteLine("again"));
                continue;
            }
            ASSERT_TRUE(said.word == "resume" || said.word == "progress") << said.word;
            if (next < points.size() && static_cast<uint64_t>(said.value) >= points[next]) {
                SCOPED_TRACE("server killed at " + std::to_string(points[next]));
                ++next;
                EXPECT_EQ(server_->Stop(SIGKILL), 128 + SIGKILL);
                ExpectNoPartialFinal();
                server_ = std::make_unique<nrx::test::DevServerProcess>(config_);
            }
        }
        EXPECT_EQ(child.Wait(), 0);
    }

    nrx::test::TempDir folder_;
    nrx::test::DevServerConfig config_;
    std::unique_ptr<nrx::test::DevServerProcess> server_;
    const std::string source_;
    const std::string downloads_;
    std::string data_;
    std::string fileId_;
};

// Over each protocol backend: 0 UDP, 1 WebSocket.
INSTANTIATE_TEST_SUITE_P(Backends, RecoveryTest, ::testing::Values(0, 1));

TEST_P(RecoveryTest, UploadSurvivesItsClientKilledAtSeededPoints) {
    KillClientAt(KillPoints(101), NRX_UPLOAD);
    RunToEnd(Downloader());
    ExpectDownloaded();
}

TEST_P(RecoveryTest, DownloadSurvivesItsClientKilledAtSeededPoints) {
    RunToEnd(Uploader());
    KillClientAt(KillPoints(202), NRX_DOWNLOAD);
    ExpectDownloaded();
}

TEST_P(RecoveryTest, UploadSurvivesItsServerKilledAtSeededPoints) {
    KillServerAt(KillPoints(303), *Uploader());
    RunToEnd(Downloader());
    ExpectDownloaded();
}

TEST_P(RecoveryTest, DownloadSurvivesItsServerKilledAtSeededPoints) {
    RunToEnd(Uploader());
    KillServerAt(KillPoints(404), *Downloader());
    ExpectDownloaded();
}

// The downloading client dies right after its verified data took the final name, before
// its store recorded that: the store still counts the file as transferred, every segment
// done. The next run finds the data under the final name and finishes the file there,
// without fetching it again.
TEST_P(RecoveryTest, DownloadKilledBetweenItsRenameAndItsRecordFinishesOnRestart) {
    RunToEnd(Uploader());
    auto child = Downloader({"--die-on-rename", Final()});
    std::string line;
    while (child->ReadLine(&line)) {
        const Said said = Parse(line);
        ASSERT_TRUE(said.word == "resume" || said.word == "progress") << line;
    }
    EXPECT_EQ(child->Wait(), 128 + SIGKILL);
    int state = -1;
    std::set<int> all;
    for (int index = 0; index < kSegments; ++index) all.insert(index);
    EXPECT_EQ(StoredDone(&state), all);
    EXPECT_EQ(state, Norix::kFileTransferred);
    RunToEnd(Downloader());
    ExpectDownloaded();
    EXPECT_EQ(StoredDone(&state), all);
    EXPECT_EQ(state, Norix::kFileFinished);
}

// The downloading client dies right after its verification set the partial file's
// modification time back, before its store recorded the file so: the next run knows the
// file as the kit's own, unwritten since, and finishes it without fetching it again.
TEST_P(RecoveryTest, DownloadKilledBetweenItsSealAndItsRecordFinishesOnRestart) {
    RunToEnd(Uploader());
    auto child = Downloader({"--die-on-seal", "1"});
    std::string line;
    while (child->ReadLine(&line)) {
        const Said said = Parse(line);
        ASSERT_TRUE(said.word == "resume" || said.word == "progress") << line;
    }
    EXPECT_EQ(child->Wait(), 128 + SIGKILL);
    ExpectNoPartialFinal();
    int state = -1;
    std::set<int> all;
    for (int index = 0; index < kSegments; ++index) all.insert(index);
    EXPECT_EQ(StoredDone(&state), all);
    RunToEnd(Downloader());
    ExpectDownloaded();
    EXPECT_EQ(StoredDone(&state), all);
    EXPECT_EQ(state, Norix::kFileFinished);
}

// The uploading client is killed while two segments are half way (a client's cap holds
// an upload from its first block; a download's sender starts faster): the next run
// finishes the file, and it arrives whole.
TEST_P(RecoveryTest, UploadKilledWithTwoSegmentsInFlightFinishesWhole) {
    // With a server cap the client's own applies: the six segments share 12 Mbit/s, so
    // each takes about a second.
    EXPECT_EQ(server_->Stop(SIGTERM), 0);
    config_.extraArgs.insert(config_.extraArgs.end(), {"--max-bitrate", "1000000000"});
    server_ = std::make_unique<nrx::test::DevServerProcess>(config_);
    auto child = Client("up", {"upload", fileId_}, {"--rate", "12000000"});
    Said said = Next(*child);
    ASSERT_EQ(said.word, "resume");
    const uint64_t point = kSegment + kSegment / 2;
    while (static_cast<uint64_t>(said.value) < point) {
        said = Next(*child);
        ASSERT_EQ(said.word, "progress") << said.value;
    }
    EXPECT_EQ(child->Stop(SIGKILL), 128 + SIGKILL);
    const uint64_t stored = DoneBytes("up", NRX_UPLOAD);
    EXPECT_GT(static_cast<uint64_t>(said.value) - std::min<uint64_t>(stored, said.value), kSegment)
        << "more than a segment's bytes were in flight: two segments ran at once";
    RunToEnd(Uploader());
    RunToEnd(Downloader());
    ExpectDownloaded();
}

// A write past the file-size limit fails as on a full disk. Twice: mid-file, then a few
// bytes short of the file's end, where the last segment's final write is the one that
// fails. Each time the download stops with 29 (the data cannot be written), the store
// counts only segments whose bytes are all on disk, and no file carries the final
// name; once the limit is lifted, the same client finishes the file.
TEST_P(RecoveryTest, DownloadStopsOnAFullDiskAndFinishesOnceThereIsRoom) {
    RunToEnd(Uploader());
    std::mt19937 random(505);
    const std::vector<uint64_t> limits = {
        std::uniform_int_distribution<uint64_t>(kSegment + 1, 2 * kSegment - 1)(random),
        kFileSize - std::uniform_int_distribution<uint64_t>(1, 4000)(random)};
    auto child = Downloader({"--limit", std::to_string(limits[0])});
    for (uint64_t limit : limits) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        if (limit != limits[0]) {
            ASSERT_TRUE(child->WriteLine("limit " + std::to_string(limit)));
            ASSERT_TRUE(child->WriteLine("again"));
        }
        Said said = Next(*child);
        while (said.word == "resume" || said.word == "progress") said = Next(*child);
        ASSERT_EQ(said.word, "stopped");
        EXPECT_EQ(said.value, NRX_E_WRITE_REFUSED);
        EXPECT_FALSE(Exists(Final()));
        ExpectStoredBelow(limit);
    }
    ASSERT_TRUE(child->WriteLine("limit 0"));
    ASSERT_TRUE(child->WriteLine("again"));
    for (Said said = Next(*child); said.word != "done"; said = Next(*child))
        ASSERT_EQ(said.word, "progress");
    EXPECT_EQ(child->Wait(), 0);
    ExpectDownloaded();
}

// A download folder on a file system smaller than the file: the download stops with 29,
// keeps what it wrote, and once the file system has room the same client finishes it.
TEST_P(RecoveryTest, DownloadStopsOnAFullFileSystemAndResumesOnceThereIsRoom) {
    nrx::test::SmallFileSystem room(downloads_, kFileSize / 2);
    if (!room.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    RunToEnd(Uploader());
    auto child = Downloader();
    Said said = Next(*child);
    while (said.word == "resume" || said.word == "progress") said = Next(*child);
    ASSERT_EQ(said.word, "stopped");
    EXPECT_EQ(said.value, NRX_E_WRITE_REFUSED);
    EXPECT_FALSE(Exists(Final()));
    EXPECT_TRUE(Exists(Final() + fileId_ + ".norix")) << "what was written is kept";
    int state = -1;
    StoredDone(&state);
    EXPECT_EQ(state, Norix::kFileStopped);

    ASSERT_TRUE(room.Resize(4 * kFileSize));
    ASSERT_TRUE(child->WriteLine("again"));
    for (said = Next(*child); said.word != "done"; said = Next(*child))
        ASSERT_EQ(said.word, "progress");
    EXPECT_EQ(child->Wait(), 0);
    ExpectDownloaded();
}

// A download into a missing folder whose parent the user cannot write: the data has no
// place, and the download is refused with 29 (the system's reason in the log), never a
// protocol code that the program would retry; nothing is written. Once the folder can be
// made the same client finishes it. Run as root, the client runs as another user, to whom
// the parent is closed as it is not to root.
TEST_P(RecoveryTest, ADownloadIntoAFolderThatCannotBeMadeIsRefusedWith29) {
    const bool asOther = nrx::test::CanSwitchUsers();
    RunToEnd(Uploader());
    // The other user reaches the store and the folders, and may write only the store's.
    ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);
    const std::string shared = folder_.path() + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    const std::string parent = folder_.path() + "/closed";
    ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
    if (!asOther) {
        ASSERT_EQ(chmod(parent.c_str(), 0555), 0);
    }
    const std::string folder = parent + "/missing/below";
    auto child = kittest::StartClient(
        config_.restPort, shared + "/other.db", GetParam(), {"download", fileId_, folder},
        asOther ? std::vector<std::string>{"--as-user", std::to_string(nrx::test::kOtherUser)}
                : std::vector<std::string>{});
    Said said = Next(*child);
    EXPECT_EQ(said.word, "resume");
    for (said = Next(*child); said.word == "progress"; said = Next(*child)) {
    }
    EXPECT_TRUE(said.word == "refused" || said.word == "stopped") << said.word;
    EXPECT_EQ(said.value, NRX_E_WRITE_REFUSED);
    EXPECT_EQ(Names(parent), std::vector<std::string>{});

    ASSERT_EQ(chmod(parent.c_str(), 0777), 0);
    ASSERT_TRUE(child->WriteLine("again"));
    for (said = Next(*child); said.word == "progress"; said = Next(*child)) {
    }
    EXPECT_EQ(said.word, "done") << said.value;
    if (said.word != "done") child->WriteLine("end");
    child->Wait();
    EXPECT_TRUE(SameBytes(ReadFileBytes(folder + "/" + kName), data_));
}

}  // namespace
