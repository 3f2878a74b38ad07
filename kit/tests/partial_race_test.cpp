// Another process at a download's partial file while the kit makes, checks and moves it,
// through both protocol backends, with and without MD5 on the record. The client is a
// kit_transfer_child process under the nrx_stall_open library: the open of the file the race
// is about waits there while the test plants a user's file, swaps names or writes, which
// makes every race land at the same point each run. Whatever is done there, no user's file
// is written, moved into place or removed, nothing is verified that the final name does not
// hold, and the download ends with the server's bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DevServerProcess.h"
#include "FileBytes.h"
#include "HeldOpens.h"
#include "NorixKit.h"
#include "Poll.h"
#include "TempDir.h"
#include "TransferChildClient.h"
#include "compat/file.h"

namespace {

namespace fs = std::filesystem;
using kittest::Next;
using kittest::Said;
using nrx::test::ReadFileBytes;
using nrx::test::SameBytes;
using nrx::test::SeededBytes;
using nrx::test::WriteFileBytes;

constexpr uint64_t kSegment = 64 * 1024;
constexpr size_t kFileSize = 8 * kSegment;
// In every name of the download's files: their opens are the ones held.
constexpr char kMark[] = "race-mark";
constexpr auto kHeldWithin = std::chrono::seconds(30);

struct Variant {
    const char* name;
    int backend;  // 0 UDP, 1 WebSocket
    bool md5;
};

class PartialRaceTest : public ::testing::TestWithParam<Variant> {
protected:
    PartialRaceTest() {
        nrx::test::DevServerConfig config;
        config.extraArgs = {"--segment-size", std::to_string(kSegment)};
        server_ = std::make_unique<nrx::test::DevServerProcess>(config);
        data_ = SeededBytes(kFileSize, 7);
        const std::string source = Path(std::string(kMark) + ".bin");
        EXPECT_TRUE(WriteFileBytes(source, data_));
        id_ = kittest::MakePackage(server_->RestPort(), Path("up.db"), GetParam().backend, source,
                                   GetParam().md5 ? std::vector<std::string>{"--digest", "1"}
                                                  : std::vector<std::string>{});
        kittest::RunToEnd(Client("up.db", {"upload", id_}));
        EXPECT_EQ(mkdir(folder_.c_str(), 0755), 0);
        final_ = folder_ + "/" + kMark + ".bin";
        temp_ = final_ + id_ + ".norix";
        EXPECT_TRUE(WriteFileBytes(user_, userBytes_));
    }
    ~PartialRaceTest() override { ReleaseAll(); }

    std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

    std::unique_ptr<nrx::test::ChildProcess> Client(const std::string& store,
                                                    std::vector<std::string> command) {
        return kittest::StartClient(server_->RestPort(), Path(store), GetParam().backend, command);
    }

    // The downloading client, its opens of the download's files held one at a time.
    std::unique_ptr<nrx::test::ChildProcess> HeldClient() {
        EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        setenv("LD_PRELOAD", KIT_STALL_OPEN, 1);
        setenv("NRX_STALL_OPEN_MARK", kMark, 1);
        setenv("NRX_STALL_OPEN_FIFO", fifo_.c_str(), 1);
        auto child = Client("down.db", {"download", id_, folder_});
        unsetenv("LD_PRELOAD");
        return child;
    }

    // Lets held opens go on until one that `wanted` picks (by its flags and path), which
    // stays held: false when none comes.
    bool HoldOpen(const std::function<bool(int flags, const std::string& path)>& wanted) {
        for (;;) {
            std::string said;
            if (!nrx::test::PollUntil(
                    [&] { return !(said = ReadFileBytes(fifo_ + ".waiting")).empty(); },
                    kHeldWithin))
                return false;
            fs::remove(fifo_ + ".waiting");
            const size_t space = said.find(' ');
            const int flags = std::atoi(said.substr(0, space).c_str());
            if (wanted(flags, said.substr(space + 1))) return true;
            ReleaseOne();
        }
    }

    // Lets the held open go on; the next one is held again.
    void ReleaseOne() { EXPECT_TRUE(nrx::test::ReleaseHeldOpen(fifo_)); }

    // Lets a held open go on; later ones are not held.
    void ReleaseAll() { nrx::test::StopHoldingOpens(fifo_); }

    // The client's words until it is done; every stop is 13 (fetched again), which the
    // program retries at once, as the test does here. How many stops there were.
    int RunToDone(nrx::test::ChildProcess& child) {
        int stops = 0;
        Said said = Next(child);
        for (; said.word != "done"; said = Next(child)) {
            if (said.word == "stopped" || said.word == "refused") {
                EXPECT_EQ(said.value, NRX_E_TEMP_DAMAGED) << said.word;
                if (said.value != NRX_E_TEMP_DAMAGED || ++stops > 3) break;
                EXPECT_TRUE(child.WriteLine("again"));
                continue;
            }
            EXPECT_TRUE(said.word == "resume" || said.word == "progress") << said.word;
        }
        if (said.word != "done") child.WriteLine("end");
        EXPECT_EQ(child.Wait(), said.word == "done" ? 0 : 1);
        return stops;
    }

    // The file in the download folder (beside the user's) holding the server's bytes once
    // the download is done, and every other entry there.
    void ExpectOneExactDownload(const std::string& landed) {
        EXPECT_TRUE(SameBytes(ReadFileBytes(landed), data_)) << landed;
        struct stat info;
        ASSERT_EQ(lstat(landed.c_str(), &info), 0);
        EXPECT_EQ(info.st_nlink, 1u) << "no user's file under the verified name";
        EXPECT_EQ(ReadFileBytes(user_), userBytes_) << "the user's file keeps its bytes";
    }

    nrx::test::TempDir dir_;
    std::unique_ptr<nrx::test::DevServerProcess> server_;
    std::string data_, id_;
    const std::string folder_ = Path("downloads");
    std::string final_, temp_;
    const std::string fifo_ = Path("release");
    // The user's own file, of the download's size, in the download folder.
    const std::string user_ = Path("downloads/mine.bin");
    const std::string userBytes_ = SeededBytes(kFileSize, 99);
};

// path names the same entry as want, whatever its spelling ("a//b").
bool Names(const std::string& path, const std::string& want) {
    return fs::path(path).lexically_normal() == fs::path(want).lexically_normal();
}
bool Creates(int flags) {
    return (flags & O_CREAT) != 0;
}
bool OnlyReads(int flags) {
    return (flags & O_ACCMODE) == O_RDONLY && (flags & O_CREAT) == 0;
}

// A user's file linked in at the partial's name just as the run makes its file there: the
// kit never adopts it, moves it aside and receives into a file of its own.
TEST_P(PartialRaceTest, AUserFileLinkedInAsThePartialIsMadeIsNeverWritten) {
    auto child = HeldClient();
    ASSERT_TRUE(HoldOpen(
        [&](int flags, const std::string& path) { return Names(path, temp_) && Creates(flags); }));
    ASSERT_EQ(link(user_.c_str(), temp_.c_str()), 0);
    ReleaseAll();
    EXPECT_EQ(RunToDone(*child), 0);
    ExpectOneExactDownload(final_);
    EXPECT_FALSE(fs::exists(temp_));
}

// The final name swapped with the user's file of the same size between the move and the
// check of what landed: not verified, the user's file stays where the swap put it, and the
// download, fetched again, lands at a free name.
TEST_P(PartialRaceTest, AFileSwappedInAtTheFinalNameAfterTheCheckIsNotVerified) {
    auto child = HeldClient();
    ASSERT_TRUE(HoldOpen([&](int flags, const std::string& path) {
        return Names(path, final_) && OnlyReads(flags);
    }));
    ASSERT_EQ(renameat2(AT_FDCWD, final_.c_str(), AT_FDCWD, user_.c_str(), RENAME_EXCHANGE), 0);
    ReleaseAll();
    EXPECT_EQ(RunToDone(*child), 1);
    EXPECT_EQ(ReadFileBytes(final_), userBytes_) << "the user's file, kept";
    const std::string landed = folder_ + "/" + kMark + "(1).bin";
    EXPECT_TRUE(SameBytes(ReadFileBytes(landed), data_));
}

// Bytes written into the data by another process after its check read them (987 of them,
// once it is at its final name): never part of a verified file; fetched again.
TEST_P(PartialRaceTest, BytesWrittenAfterTheCheckAreNeverVerified) {
    auto child = HeldClient();
    ASSERT_TRUE(HoldOpen([&](int flags, const std::string& path) {
        return Names(path, final_) && OnlyReads(flags);
    }));
    const int fd = open(final_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string other = SeededBytes(987, 5);
    EXPECT_EQ(pwrite(fd, other.data(), other.size(), kSegment), 987);
    close(fd);
    ReleaseAll();
    EXPECT_EQ(RunToDone(*child), 1);
    ExpectOneExactDownload(final_);
}

// The user's file linked in over the partial just before its check opens it: not verified,
// never removed; the download starts afresh and the file is moved aside.
TEST_P(PartialRaceTest, AUserFileAtThePartialsNameBeforeTheCheckIsKept) {
    auto child = HeldClient();
    ASSERT_TRUE(HoldOpen([&](int flags, const std::string& path) {
        return Names(path, temp_) && OnlyReads(flags);
    }));
    const std::string planted = temp_ + ".new";
    ASSERT_EQ(link(user_.c_str(), planted.c_str()), 0);
    ASSERT_EQ(rename(planted.c_str(), temp_.c_str()), 0);
    ReleaseAll();
    EXPECT_EQ(RunToDone(*child), 1);
    ExpectOneExactDownload(final_);
    struct stat info;
    ASSERT_EQ(stat(user_.c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 2u) << "its second name, moved aside, not removed";
}

// A dangling link at the partial's name before the download starts: moved aside, it never
// blocks the download.
TEST_P(PartialRaceTest, ADanglingLinkAtThePartialsNameNeverBlocksTheDownload) {
    ASSERT_EQ(symlink(Path("nowhere").c_str(), temp_.c_str()), 0);
    auto child = Client("down.db", {"download", id_, folder_});
    EXPECT_EQ(RunToDone(*child), 0);
    ExpectOneExactDownload(final_);
    EXPECT_FALSE(fs::exists(Path("nowhere")));
    int links = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) links += entry.is_symlink();
    EXPECT_EQ(links, 1) << "the link stays, aside";
}

// Folders whose partial file's name is exactly as long as the kit takes, and one byte
// longer: at the limit a dangling link at that name is still moved aside to a free name (a
// longer one) and never blocks the download; one over, the call says the path is too long
// before anything is received.
TEST_P(PartialRaceTest, ADanglingLinkAtALongestPartialsNameNeverBlocksTheDownload) {
    const size_t longest = kPathBufferSize - 1 - kFreeNameRoom;
    const std::string tail = std::string("/") + kMark + ".bin" + id_ + ".norix";
    // One over first: the server counts a download done for every client once one is.
    for (const size_t length : {longest + 1, longest}) {
        SCOPED_TRACE(length);
        std::string deep = folder_ + "/" + std::to_string(length);
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
        while (deep.size() + tail.size() < length) {
            deep += "/" +
                    std::string(std::min<size_t>(200, length - deep.size() - tail.size() - 1), 'd');
            ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep;
        }
        final_ = deep + "/" + kMark + ".bin";
        temp_ = final_ + id_ + ".norix";
        ASSERT_EQ(temp_.size(), length);
        ASSERT_EQ(symlink(Path("nowhere").c_str(), temp_.c_str()), 0);
        auto child = Client("down.db", {"download", id_, deep});
        if (length == longest) {
            EXPECT_EQ(RunToDone(*child), 0);
            ExpectOneExactDownload(final_);
        } else {
            EXPECT_EQ(Next(*child).word, "resume");
            const Said said = Next(*child);
            EXPECT_EQ(said.word + " " + std::to_string(said.value),
                      "refused " + std::to_string(NRX_E_PATH_TOO_LONG));
            child->WriteLine("end");
            EXPECT_EQ(child->Wait(), 1);
            EXPECT_FALSE(fs::exists(final_));
        }
        EXPECT_FALSE(fs::exists(Path("nowhere")));
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, PartialRaceTest,
                         ::testing::Values(Variant{"Udp", 0, false}, Variant{"UdpMd5", 0, true},
                                           Variant{"WebSocket", 1, false},
                                           Variant{"WebSocketMd5", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
