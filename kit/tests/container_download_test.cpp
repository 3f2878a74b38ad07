// Append containers (a pack of small files another client made) downloaded through the kit
// from a development server started per test, by kit_transfer_child processes: the members
// land beside whatever already stands at their names, and the file is verified only once
// every member is in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DevServerProcess.h"
#include "FileBytes.h"
#include "NorixKit.h"
#include "TempDir.h"
#include "TransferChildClient.h"
#include "compress/file_compress.h"

namespace {

namespace fs = std::filesystem;
using kittest::Next;
using kittest::Said;
using nrx::test::ReadFileBytes;
using nrx::test::SameBytes;
using nrx::test::SeededBytes;
using nrx::test::WriteFileBytes;

constexpr size_t kMemberSize = 70 * 1024;

struct Member {
    std::string name;  // under the download folder, beginning with "/"
    std::string bytes;
};

class ContainerDownloadTest : public ::testing::Test {
protected:
    ContainerDownloadTest() {
        nrx::test::DevServerConfig config;
        config.extraArgs = {"--segment-size", std::to_string(64 * 1024)};
        server_ = std::make_unique<nrx::test::DevServerProcess>(config);
    }

    std::string Path(const std::string& name) const { return folder_.path() + "/" + name; }

    std::unique_ptr<nrx::test::ChildProcess> Client(const std::string& store,
                                                    std::vector<std::string> command) {
        return kittest::StartClient(server_->RestPort(), Path(store), 0, command);
    }

    // A version-2 container of the members uploaded whole; its file id. Each member's
    // bytes are seeded apart.
    std::string Uploaded(const std::vector<Member>& members) {
        std::vector<Norix::MiniFile_t> files;
        for (size_t i = 0; i < members.size(); ++i) {
            const std::string source = Path("member-" + std::to_string(i));
            EXPECT_TRUE(WriteFileBytes(source, members[i].bytes));
            files.push_back({source, members[i].name, members[i].bytes.size()});
        }
        const std::string container = Path("pack.app");
        // The last one's: the kit keeps an upload's source, whatever its record says.
        fs::remove(container);
        EXPECT_EQ(Norix::ToAppend_V2(files, container), 0);
        containerSize_ = fs::file_size(container);
        const std::string id = kittest::MakePackage(server_->RestPort(), Path("up.db"), 0,
                                                    container, {"--composition", "3"});
        kittest::RunToEnd(Client("up.db", {"upload", id}));
        return id;
    }

    // A client's report lines up to its verdict: "done", or the code of its stop.
    static Said Verdict(nrx::test::ChildProcess& child) {
        Said said = Next(child);
        while (said.word == "resume" || said.word == "progress") said = Next(child);
        return said;
    }

    static std::vector<Member> Members(const std::vector<std::string>& names, uint32_t seed) {
        std::vector<Member> members;
        for (const std::string& name : names)
            members.push_back({name, SeededBytes(kMemberSize, seed++)});
        return members;
    }

    uint64_t containerSize_ = 0;
    nrx::test::TempDir folder_;
    std::unique_ptr<nrx::test::DevServerProcess> server_;
};

// Each member's name taken by something else: the user's file, a link, a FIFO, a folder;
// and a member's folder name taken by the user's file or a link to a folder outside. What
// stands there stays as it was (the link's target too), the members land under "(n)" names
// (the members of a taken folder all in its free one), nothing outside the download folder
// is written, and the download is verified with the sender's bytes.
TEST_F(ContainerDownloadTest, TakenMemberNamesAreLeftAloneAndTheMembersTakeFreeNames) {
    const std::string downloads = Path("downloads");
    const std::string outside = Path("outside.txt");
    const std::string outsideFolder = Path("outside");
    ASSERT_TRUE(WriteFileBytes(outside, "keep"));
    fs::create_directories(outsideFolder);
    ASSERT_TRUE(WriteFileBytes(outsideFolder + "/keep.txt", "keep"));
    const struct {
        const char* name;
        std::function<void(const std::string&)> take;
        fs::file_type kept;
        const char* landsAs;
    } cases[] = {
        {"/own.txt", [](const std::string& p) { ASSERT_TRUE(WriteFileBytes(p, "mine")); },
         fs::file_type::regular, "/own(1).txt"},
        {"/link.txt", [&](const std::string& p) { fs::create_symlink(outside, p); },
         fs::file_type::symlink, "/link(1).txt"},
        {"/sub/fifo.txt", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         fs::file_type::fifo, "/sub/fifo(1).txt"},
        {"/folder", [](const std::string& p) { fs::create_directory(p); }, fs::file_type::directory,
         "/folder(1)"},
        {"/free.txt", nullptr, fs::file_type::not_found, "/free.txt"},
        {"/filed/a.txt",
         [](const std::string& p) {
             ASSERT_TRUE(WriteFileBytes(fs::path(p).parent_path(), "mine"));
         },
         fs::file_type::not_found, "/filed(1)/a.txt"},
        {"/filed/b.txt", nullptr, fs::file_type::not_found, "/filed(1)/b.txt"},
        {"/away/deep/c.txt",
         [&](const std::string& p) {
             fs::create_directory_symlink(outsideFolder, fs::path(p).parent_path().parent_path());
         },
         fs::file_type::not_found, "/away(1)/deep/c.txt"},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) names.push_back(c.name);
    const std::vector<Member> members = Members(names, 11);
    const std::string id = Uploaded(members);
    fs::create_directories(downloads + "/sub");
    for (const auto& c : cases)
        if (c.take) c.take(downloads + c.name);

    auto child = Client("down.db", {"download", id, downloads});
    const Said verdict = Verdict(*child);
    EXPECT_EQ(verdict.word, "done") << verdict.value;
    if (verdict.word != "done") child->WriteLine("end");
    child->Wait();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string taken = downloads + cases[i].name;
        if (cases[i].kept != fs::file_type::not_found) {
            EXPECT_EQ(fs::symlink_status(taken).type(), cases[i].kept);
        }
        EXPECT_TRUE(SameBytes(ReadFileBytes(downloads + cases[i].landsAs), members[i].bytes));
    }
    EXPECT_EQ(ReadFileBytes(downloads + "/own.txt"), "mine");
    EXPECT_EQ(ReadFileBytes(downloads + "/filed"), "mine");
    EXPECT_TRUE(fs::is_symlink(downloads + "/away"));
    EXPECT_EQ(ReadFileBytes(outside), "keep");
    EXPECT_EQ(nrx::test::EntryNames(outsideFolder), std::set<std::string>{"keep.txt"});
    EXPECT_EQ(ReadFileBytes(outsideFolder + "/keep.txt"), "keep");
    EXPECT_TRUE(fs::is_empty(downloads + "/folder"));
    EXPECT_FALSE(fs::exists(downloads + "/pack.app")) << "the container goes once unpacked";
}

// Makes a member's folder unwritable for the kit; false when this machine cannot.
using Block = std::function<bool(const std::string& folder)>;

bool Immutable(const std::string& folder, bool on) {
    fs::create_directories(folder);
    return nrx::test::SetImmutable(folder, on);
}

// An unpacking that cannot put a member in place (its folder immutable) or cannot keep its
// journal (something else stands at the journal's name: it is never written or waited on):
// the download stops with the unpacking's own code, no member and no verdict of "verified"
// stay, the received data is kept whole; a start once the obstacle is gone unpacks it again
// and verifies it.
TEST_F(ContainerDownloadTest, AFailedUnpackingStopsWithItsCodeAndAStartOnceWritableVerifies) {
    const struct {
        const char* what;
        bool atJournal;  // the obstacle stands at the journal's name, else the member's folder
        Block block;
        std::function<void(const std::string&)> unblock;
        bool userFile = false;  // the user's mine.txt beside the members, to stay as it is
    } cases[] = {
        {"the member's folder is immutable", false,
         [](const std::string& folder) { return Immutable(folder, true); },
         [](const std::string& folder) { Immutable(folder, false); }},
        {"a FIFO stands at the journal's name", true,
         [](const std::string& journal) { return mkfifo(journal.c_str(), 0600) == 0; },
         [](const std::string& journal) { fs::remove(journal); }},
        // Of a journal's shape, naming the user's file beside the members by its device and
        // inode: not the one the kit recorded, so nothing it names is touched.
        {"a journal the kit did not record stands at the journal's name", true,
         [](const std::string& journal) {
             const std::string mine = fs::path(journal).parent_path() / "mine.txt";
             struct stat st;
             return WriteFileBytes(mine, "mine") && lstat(mine.c_str(), &st) == 0 &&
                    WriteFileBytes(journal, std::to_string(st.st_dev) + " " +
                                                std::to_string(st.st_ino) + " " + mine +
                                                std::string(1, '\0')) &&
                    chmod(journal.c_str(), 0600) == 0;
         },
         [](const std::string& journal) { fs::remove(journal); }, true},
    };
    uint32_t seed = 21;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = std::to_string(seed);
        const std::vector<Member> members = Members({"/first.txt", "/sub/second.txt"}, seed);
        seed += 2;
        const std::string id = Uploaded(members);
        const std::string downloads = Path("downloads-" + tag);
        fs::create_directories(downloads);
        const std::string temp = downloads + "/pack.app" + id + ".norix";
        const std::string blocked = c.atJournal ? temp + ".unpacking" : downloads + "/sub";
        if (!c.block(blocked)) {
            std::printf("skipped: %s cannot be made here\n", c.what);
            continue;
        }
        auto child = Client("down-" + tag + ".db", {"download", id, downloads});
        Said verdict = Verdict(*child);
        EXPECT_EQ(verdict.word, "stopped");
        EXPECT_EQ(verdict.value, NRX_E_UNPACK_FAILED);
        EXPECT_FALSE(fs::exists(downloads + "/first.txt")) << "no member of it stays";
        EXPECT_EQ(fs::file_size(temp), containerSize_) << "what was received is kept";

        c.unblock(blocked);
        ASSERT_TRUE(child->WriteLine("again"));
        verdict = Verdict(*child);
        EXPECT_EQ(verdict.word, "done") << verdict.value;
        if (verdict.word != "done") child->WriteLine("end");
        child->Wait();
        EXPECT_TRUE(SameBytes(ReadFileBytes(downloads + "/first.txt"), members[0].bytes));
        EXPECT_TRUE(SameBytes(ReadFileBytes(downloads + "/sub/second.txt"), members[1].bytes));
        for (const auto& entry : fs::directory_iterator(downloads)) {
            const std::string name = entry.path().filename();
            EXPECT_TRUE(name == "first.txt" || name == "sub" || name == "mine.txt")
                << name << " is left";
        }
        if (c.userFile) {
            EXPECT_EQ(ReadFileBytes(downloads + "/mine.txt"), "mine");
        }
    }
}

}  // namespace
