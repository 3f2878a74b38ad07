// Download verification against real files and a real store: size and digest checks,
// the final name, unpacking of received containers and the start-up pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "KitApiFixture.h"
#include "ManualKitClock.h"
#include "TempDir.h"
#include "base/KitHandle.h"
#include "compat/file.h"
#include "file_identity.h"
#include "mfile.h"
#include "store/CCacheManage.h"
#include "store/CSqlOperator.h"
#include "verify/CVerifyThread.h"
#include "verify/VerifyFiles.h"

using namespace Norix;
using kittest::Heard;
namespace fs = std::filesystem;
using nrx::test::ReadFileBytes;

namespace {

const char kHelloMd5[] = "5D41402ABC4B2A76B9719D911017C592";
const char kHelloSha1[] = "AAF4C61DDCC5E8A2DABEDE0F3B482CD9AEA9434D";

void WriteAll(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    nrx::test::WriteFileBytes(p, data);
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// What a download record holds for the verification thread.
struct Download {
    std::string id;
    std::string finalPath;
    int type = 1;
    int composition = 0;
    uint64_t size = 0;
    int digestMethod = 0;
    std::string digest;
    int state = 4;
    std::vector<int> segmentStates{2, 2};
    bool identified = true;  // the store keeps the data's identity, as the worker left it
    // What the worker wrote, whose segments' digests it kept: the data's content when Add
    // is called unless set. The segments share the size, the first taking half.
    std::optional<std::string> written = std::nullopt;
    std::vector<bool> digested{true, true};  // segments whose digest the store keeps
};

struct Stored {
    int state = -1;
    std::string path;
    std::vector<int> segments;
};

// A store, a file cache and a notifier on a handle of their own, without a server.
class DownloadVerifyTest : public ::testing::Test {
protected:
    DownloadVerifyTest() {
        const std::string db = dir.path() + "/file_record.db";
        EXPECT_TRUE(CSqlOperator::CreateDBTables(db));
        handle.store = std::make_unique<CSqlOperator>();
        handle.store->SetCurrentDatabase(db);
        handle.cache = std::make_unique<CCacheManage>(&handle);
        handle.notifier = &kittest::EventLog::Notify;
        handle.notifierUser = &events;
        handle.downloadVerifier = std::make_unique<CVerifyThread>(&handle, NRX_DOWNLOAD, clock);
    }

    fs::path Folder(const std::string& name) {
        fs::path folder = fs::path(dir.path()) / name;
        fs::create_directories(folder);
        return folder;
    }

    void Add(const Download& d) {
        NRXFile_t* record = NewFileInfo();
        record->File_ID = d.id;
        record->FileName = fs::path(d.finalPath).filename();
        record->FileType = d.type;
        record->FileComposition = d.composition;
        record->FileSize = d.size;
        record->FilePath_Abs = d.finalPath;
        record->DigestMethod = d.digestMethod;
        record->Digest = d.digest;
        record->Pkg_ID = "pkg-" + d.id;
        record->Project_ID = "project-1";
        record->FileState = d.state;
        if (d.identified) record->PartialIdentity = LeftByTheWorker(d);
        const std::string written = d.written ? *d.written : DataLeft(d);
        uint64_t offset = 0;
        for (size_t i = 0; i < d.segmentStates.size(); ++i) {
            NRXSegment_t* segment = NewSegmentInfo();
            segment->Segment_ID = d.id + "-s" + std::to_string(i);
            segment->SegIndex = static_cast<int32_t>(i);
            segment->SegState = d.segmentStates[i];
            segment->SegSize = i + 1 == d.segmentStates.size() ? d.size - offset : d.size / 2;
            if (i < d.digested.size() && d.digested[i] &&
                offset + segment->SegSize <= written.size())
                segment->SegDigest =
                    crc32(0, reinterpret_cast<const Bytef*>(written.data() + offset),
                          static_cast<uInt>(segment->SegSize));
            offset += segment->SegSize;
            record->SegmentList.push_back(segment);
        }
        EXPECT_TRUE(handle.store->AddFileInfo(1, record));
        DestroyFile(record);
    }

    // Where the download worker left the data: the temporary file, or the final name's
    // file when the data was moved there already.
    static std::string DataPath(const Download& d) {
        const std::string temp = DownloadTempPath(d.finalPath, d.id);
        return fs::exists(temp) ? temp : d.finalPath;
    }
    static std::string DataLeft(const Download& d) {
        return fs::is_regular_file(DataPath(d)) ? ReadFileBytes(DataPath(d)) : std::string();
    }

    // The identity of the data as the download worker left it. Its times are set back so
    // that any later write shows, however soon it comes.
    static varn::FileIdentity LeftByTheWorker(const Download& d) {
        const std::string path = DataPath(d);
        const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        utimensat(AT_FDCWD, path.c_str(), past, 0);
        return varn::IdentifyFile(path.c_str());
    }

    Stored Read(const std::string& id) {
        NRXFile_t* record = NewFileInfo();
        Stored out;
        EXPECT_TRUE(handle.store->GetFileInfo(1, id, record));
        out.state = record->FileState;
        out.path = record->FilePath_Abs;
        for (const NRXSegment_t* s : record->SegmentList) out.segments.push_back(s->SegState);
        DestroyFile(record);
        return out;
    }

    // The first verdict (35 or 33) raised for the file; the pauses between attempts pass
    // meanwhile.
    Heard Verdict(const std::string& id) {
        auto isVerdict = [&id](const Heard& h) {
            return h.info.fileId == id &&
                   (h.event == NRXEVT_DOWNLOAD_VERIFIED || h.event == NRXEVT_DOWNLOAD_STOP);
        };
        EXPECT_TRUE(clock.RunUntil([&] { return events.Any(isVerdict); }, kVerifyRetryPause));
        std::vector<Heard> heard = events.WaitUntil([&](const std::vector<Heard>& all) {
            return std::any_of(all.begin(), all.end(), isVerdict);
        });
        return *std::find_if(heard.begin(), heard.end(), isVerdict);
    }

    int EventsFor(const std::string& id) {
        std::vector<Heard> heard = events.WaitUntil([](const std::vector<Heard>&) { return true; });
        return static_cast<int>(std::count_if(
            heard.begin(), heard.end(), [&id](const Heard& h) { return h.info.fileId == id; }));
    }

    nrx::test::TempDir dir;
    kittest::EventLog events;
    kittest::ManualKitClock clock;
    NRXHandle_t handle;  // goes first: its verification thread stops before events does
};

// Checked data that fails ends with 19; data the kit did not leave as it is is fetched
// again (13, which the program retries at once).
constexpr int kFailed = NRX_E_VERIFY_FAILED;
constexpr int kRefetch = NRX_E_TEMP_DAMAGED;

TEST_F(DownloadVerifyTest, DataIsCheckedBySizeAndDigest) {
    struct Case {
        const char* what;
        int type;
        std::optional<std::string> received;  // the temporary file's content, if any
        uint64_t size;
        int method;
        std::string digest;
        bool finalThere;  // folder and empty-file entries: the final path exists
        int code;         // 0: verified; else the code of the stop event
        // What the final path holds beside a missing temporary file, as a run cut off
        // between the rename and its stored verdict leaves it.
        std::optional<std::string> placed = std::nullopt;
        // Written into the temporary file after the worker left it.
        std::optional<std::string> rewritten = std::nullopt;
        bool identified = true;
    } cases[] = {
        {"size differs", 1, "hello!", 5, 0, "", false, kFailed},
        {"MD5 differs", 1, "hellp", 5, 1, kHelloMd5, false, kFailed},
        {"MD5 matches", 1, "hello", 5, 1, kHelloMd5, false, 0},
        {"lower-case MD5 of intact data", 1, "hello", 5, 1, Lower(kHelloMd5), false, 0},
        {"SHA-1 matches", 1, "hello", 5, 2, kHelloSha1, false, 0},
        {"unknown digest method", 1, "hello", 5, 3, kHelloMd5, false, kFailed},
        {"folder there", 0, std::nullopt, 0, 0, "", true, 0},
        {"folder missing", 0, std::nullopt, 0, 0, "", false, kFailed},
        {"empty file there", 1, std::nullopt, 0, 0, "", true, 0},
        // An empty file is the one the build made, or it is made again.
        {"empty file missing", 1, std::nullopt, 0, 0, "", false, kRefetch},
        {"empty file not the one made", 1, std::nullopt, 0, 0, "", false, kRefetch, std::string(),
         std::nullopt, false},
        {"empty file written since", 1, std::nullopt, 0, 0, "", false, kRefetch, "data"},
        {"renamed, intact", 1, std::nullopt, 5, 1, kHelloMd5, false, 0, "hello"},
        {"renamed, other data", 1, std::nullopt, 5, 1, kHelloMd5, false, kFailed, "hellp"},
        // Data the worker did not leave so is fetched again, whatever it holds.
        {"no temporary file", 1, std::nullopt, 5, 0, "", false, kRefetch},
        {"another file under the final name", 1, std::nullopt, 5, 0, "", false, kRefetch, "hellp",
         std::nullopt, false},
        {"rewritten since, no digest", 1, "hello", 5, 0, "", false, kRefetch, std::nullopt,
         "hellp"},
        {"rewritten since with the same bytes", 1, "hello", 5, 1, kHelloMd5, false, kRefetch,
         std::nullopt, "hello"},
        {"kept without an identity", 1, "hello", 5, 1, kHelloMd5, false, kRefetch, std::nullopt,
         std::nullopt, false},
    };
    std::vector<Download> downloads;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Download d;
        d.id = "f" + std::to_string(i);
        d.type = c.type;
        d.size = c.size;
        d.digestMethod = c.method;
        d.digest = c.digest;
        d.finalPath = (Folder("case" + std::to_string(i)) / "report.pdf").string();
        if (c.received) WriteAll(DownloadTempPath(d.finalPath, d.id), *c.received);
        if (c.finalThere && c.type == 0) fs::create_directory(d.finalPath);
        if (c.finalThere && c.type == 1) WriteAll(d.finalPath, "");
        if (c.placed) WriteAll(d.finalPath, *c.placed);
        d.identified = c.identified;
        Add(d);
        if (c.rewritten) WriteAll(DownloadTempPath(d.finalPath, d.id), *c.rewritten);
        downloads.push_back(d);
    }
    for (const Download& d : downloads) handle.downloadVerifier->PushTask(d.id);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Download& d = downloads[i];
        SCOPED_TRACE(c.what);
        const Heard verdict = Verdict(d.id);
        EXPECT_STREQ(verdict.info.packageId, ("pkg-" + d.id).c_str());
        EXPECT_STREQ(verdict.info.projectId, "project-1");
        const Stored stored = Read(d.id);
        EXPECT_EQ(stored.path, d.finalPath);
        // A file the kit has no record of is someone else's: it stays.
        EXPECT_EQ(fs::exists(DownloadTempPath(d.finalPath, d.id)), c.received && !c.identified);
        if (c.code == 0) {
            EXPECT_EQ(verdict.event, NRXEVT_DOWNLOAD_VERIFIED);
            EXPECT_EQ(verdict.info.code, 0);
            EXPECT_EQ(stored.state, 2);
            EXPECT_EQ(stored.segments, (std::vector<int>{2, 2}));
            if (c.received || c.placed) {
                EXPECT_EQ(ReadFileBytes(d.finalPath), c.received ? *c.received : *c.placed);
            }
        } else {
            EXPECT_EQ(verdict.event, NRXEVT_DOWNLOAD_STOP);
            EXPECT_EQ(verdict.info.code, c.code);
            // The next transfer fetches the whole file again.
            EXPECT_EQ(stored.state, 3);
            EXPECT_EQ(stored.segments, (std::vector<int>{3, 3}));
            // A file under the final name that is not the download is left alone.
            if (c.type == 1) {
                EXPECT_EQ(fs::exists(d.finalPath), c.placed.has_value());
            }
            if (c.placed) {
                EXPECT_EQ(ReadFileBytes(d.finalPath), *c.placed);
            }
        }
    }
}

// Bytes the kit did not write, found through the kit's digests of the segments (the file's
// identity as the worker last took it, as when someone wrote to it while it was received):
// those segments are fetched again into the same file, the others stay; a segment without a
// digest counts as unchecked unless the server's digest of the file stands for it.
TEST_F(DownloadVerifyTest, SegmentsHoldingOtherBytesThanWrittenAreFetchedAgain) {
    const std::string hello = "helloworld";
    const struct Case {
        const char* what;
        std::string held;  // what the file holds, the worker having written hello
        int method;
        std::string digest;
        std::vector<bool> digested;
        std::vector<int> segments;  // 2: stays, 3: fetched again; empty: verified
    } cases[] = {
        {"second segment written over", "helloWORLD", 0, "", {true, true}, {2, 3}},
        {"first segment written over, with MD5", "HELLOworld", 1, kHelloMd5, {true, true}, {3, 2}},
        {"cut short", "hello", 0, "", {true, true}, {2, 3}},
        {"a segment without a digest, none from the server", hello, 0, "", {true, false}, {2, 3}},
        {"a segment without a digest, the server's MD5 standing for it",
         hello,
         1,
         "FC5E038D38A57032085441E7FE7010B0",
         {true, false},
         {}},
    };
    std::vector<Download> downloads;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Download d;
        d.id = "w" + std::to_string(i);
        d.size = hello.size();
        d.digestMethod = c.method;
        d.digest = c.digest;
        d.finalPath = (Folder("written" + std::to_string(i)) / "data.bin").string();
        d.written = hello;
        d.digested = c.digested;
        WriteAll(DownloadTempPath(d.finalPath, d.id), c.held);
        Add(d);
        downloads.push_back(d);
        handle.downloadVerifier->PushTask(d.id);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Download& d = downloads[i];
        SCOPED_TRACE(c.what);
        const Heard verdict = Verdict(d.id);
        const Stored stored = Read(d.id);
        if (c.segments.empty()) {
            EXPECT_EQ(verdict.event, NRXEVT_DOWNLOAD_VERIFIED);
            EXPECT_EQ(ReadFileBytes(d.finalPath), hello);
            continue;
        }
        EXPECT_EQ(verdict.event, NRXEVT_DOWNLOAD_STOP);
        EXPECT_EQ(verdict.info.code, kRefetch);
        EXPECT_EQ(stored.state, 3);
        EXPECT_EQ(stored.segments, c.segments);
        EXPECT_FALSE(fs::exists(d.finalPath)) << "never verified with other bytes";
        EXPECT_EQ(ReadFileBytes(DownloadTempPath(d.finalPath, d.id)), c.held)
            << "the segments that hold what was received stay";
    }
}

// The bytes of a merged stream over the members, as the sending side reads it.
std::string MergedStream(const std::vector<std::pair<fs::path, std::string>>& members) {
    std::vector<MergedFileEntry> entries;
    for (const auto& [source, inside] : members) {
        MergedFileEntry e{};
        e.file_abs = source.c_str();
        e.file_path = inside.c_str();
        varn::SetEntryIdentity(e, varn::IdentifyFile(source.c_str()));
        e.mode = 0644;
        entries.push_back(e);
    }
    MergedFileDesc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.kind = MFILE_KIND_SEND;
    desc.count = static_cast<int32_t>(entries.size());
    desc.entries = entries.data();
    const int64_t size = mfile_get_size(entries.data(), desc.count);
    EXPECT_GT(size, 0);
    MFILE* stream = mfopen(&desc, "rb");
    EXPECT_NE(stream, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    EXPECT_EQ(mfread(bytes.data(), 1, bytes.size(), stream), bytes.size());
    mfclose(stream);
    return bytes;
}

TEST_F(DownloadVerifyTest, ReceivedFilesLandUnderTheNameTheyGotAndContainersAreUnpacked) {
    std::mt19937 random(9);
    std::string bigMember(300 * 1024, '\0');
    for (char& c : bigMember) c = static_cast<char>(random());
    const fs::path sources = Folder("sources");
    WriteAll(sources / "one.txt", "first member");
    WriteAll(sources / "two.bin", bigMember);
    const std::string merged =
        MergedStream({{sources / "one.txt", "one.txt"}, {sources / "two.bin", "m/two.bin"}});

    struct Case {
        const char* what;
        int composition;
        const char* name;      // the final name
        bool nameTaken;        // a file of that name is there already
        std::string received;  // the verified data
        const char* landsAs;   // where the data is moved; a container's record keeps its name
        bool containerKept;    // the moved file is still there after the event
        std::map<std::string, std::string> members;  // unpacked files beside it
        int code = 0;                                // 0: verified; else the code of the stop event
    } cases[] = {
        {"plain file, name free", 0, "report.pdf", false, "data", "report.pdf", true, {}},
        {"plain file, name taken", 0, "report.pdf", true, "data", "report(1).pdf", true, {}},
        {"zip container stays as received",
         1,
         "bundle.zip",
         false,
         "PK\3\4",
         "bundle.zip",
         true,
         {}},
        {"version-1 container, its name taken",
         2,
         "pack.app",
         true,
         "/s/a.txt**3*|/s/b.txt*x/*2*|?abchi",
         "pack.app",
         false,
         {{"a.txt", "abc"}, {"x/b.txt", "hi"}}},
        {"version-2 container",
         3,
         "pack.app",
         false,
         "/a.txt*3*|/x/b.txt*2*|?abchi",
         "pack.app",
         false,
         {{"a.txt", "abc"}, {"x/b.txt", "hi"}}},
        // Received whole but not in place: stopped with the unpacking's code, the data kept
        // as received for a later start.
        {"container that cannot be unpacked",
         3,
         "pack.app",
         false,
         "/../evil*3*|?abc",
         "pack.app",
         false,
         {},
         NRX_E_UNPACK_FAILED},
        {"merged stream",
         4,
         "bundle.norix.append",
         false,
         merged,
         "bundle.norix.append",
         false,
         {{"one.txt", "first member"}, {"m/two.bin", bigMember}}},
    };
    std::vector<Download> downloads;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Download d;
        d.id = "c" + std::to_string(i);
        d.composition = c.composition;
        d.size = c.received.size();
        d.finalPath = (Folder("case" + std::to_string(i)) / c.name).string();
        if (c.nameTaken) WriteAll(d.finalPath, "mine");
        WriteAll(DownloadTempPath(d.finalPath, d.id), c.received);
        Add(d);
        downloads.push_back(d);
        handle.downloadVerifier->PushTask(d.id);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Download& d = downloads[i];
        SCOPED_TRACE(c.what);
        const Heard verdict = Verdict(d.id);
        const Stored stored = Read(d.id);
        const fs::path folder = fs::path(d.finalPath).parent_path();
        const fs::path landed = folder / c.landsAs;
        const std::string temp = DownloadTempPath(d.finalPath, d.id);
        if (c.code != 0) {
            EXPECT_EQ(verdict.event, NRXEVT_DOWNLOAD_STOP);
            EXPECT_EQ(verdict.info.code, c.code);
            EXPECT_EQ(stored.state, 3);
            EXPECT_EQ(stored.segments, (std::vector<int>{2, 2}));
            EXPECT_EQ(ReadFileBytes(temp), c.received);
            continue;
        }
        EXPECT_EQ(verdict.event, NRXEVT_DOWNLOAD_VERIFIED);
        // The record keeps the name the data was given.
        EXPECT_EQ(stored.path, landed.string());
        EXPECT_FALSE(fs::exists(temp));
        EXPECT_FALSE(fs::exists(temp + ".unpacking"));
        if (c.nameTaken) {
            EXPECT_EQ(ReadFileBytes(d.finalPath), "mine");
        } else {
            EXPECT_EQ(fs::exists(landed), c.containerKept);
        }
        if (c.containerKept) {
            EXPECT_EQ(ReadFileBytes(landed), c.received);
        }
        for (const auto& [member, content] : c.members) {
            EXPECT_EQ(ReadFileBytes(folder / member), content) << member;
        }
    }
    // Nothing was written outside the folder of the container.
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "evil"));
}

// A FIFO or a link where a merged stream's member or a plain file would land: verification
// neither blocks on the FIFO nor writes through the link; the data takes the free "(n)" name.
TEST_F(DownloadVerifyTest, AFifoOrALinkAtATargetIsLeftAloneAndTheDataTakesTheFreeName) {
    const fs::path sources = Folder("sources");
    WriteAll(sources / "one.txt", "first member");
    WriteAll(sources / "two.bin", "second member");
    const std::string merged =
        MergedStream({{sources / "one.txt", "one.txt"}, {sources / "two.bin", "m/two.bin"}});
    const fs::path outside = Folder("outside") / "keep.txt";
    WriteAll(outside, "keep");
    const auto fifo = [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); };
    const auto link = [&](const fs::path& p) { fs::create_symlink(outside, p); };

    const fs::path mergedFolder = Folder("merged");
    fs::create_directories(mergedFolder / "m");
    fifo(mergedFolder / "one.txt");
    link(mergedFolder / "m" / "two.bin");
    Download stream;
    stream.id = "merged";
    stream.composition = 4;
    stream.size = merged.size();
    stream.finalPath = (mergedFolder / "bundle.norix.append").string();
    WriteAll(DownloadTempPath(stream.finalPath, stream.id), merged);

    const fs::path plainFolder = Folder("plain");
    fifo(plainFolder / "a.txt");
    link(plainFolder / "b.txt");
    std::vector<Download> downloads = {stream};
    for (const char* name : {"a.txt", "b.txt"}) {
        Download d;
        d.id = std::string("plain-") + name[0];
        d.size = 4;
        d.finalPath = (plainFolder / name).string();
        WriteAll(DownloadTempPath(d.finalPath, d.id), "data");
        downloads.push_back(d);
    }
    for (const Download& d : downloads) {
        Add(d);
        handle.downloadVerifier->PushTask(d.id);
    }
    for (const Download& d : downloads) {
        SCOPED_TRACE(d.id);
        EXPECT_EQ(Verdict(d.id).event, NRXEVT_DOWNLOAD_VERIFIED);
    }
    EXPECT_EQ(ReadFileBytes(mergedFolder / "one(1).txt"), "first member");
    EXPECT_EQ(ReadFileBytes(mergedFolder / "m" / "two(1).bin"), "second member");
    EXPECT_EQ(ReadFileBytes(plainFolder / "a(1).txt"), "data");
    EXPECT_EQ(ReadFileBytes(plainFolder / "b(1).txt"), "data");
    for (const fs::path& p : {mergedFolder / "one.txt", plainFolder / "a.txt"})
        EXPECT_EQ(fs::symlink_status(p).type(), fs::file_type::fifo) << p;
    for (const fs::path& p : {mergedFolder / "m" / "two.bin", plainFolder / "b.txt"})
        EXPECT_EQ(fs::symlink_status(p).type(), fs::file_type::symlink) << p;
    EXPECT_EQ(ReadFileBytes(outside), "keep");
}

TEST_F(DownloadVerifyTest, AFinalNameThatCannotBeHadFailsAndRaisesNo35) {
    // A final path so long that no "(n)" fits beside it, and taken.
    const fs::path folder = Folder(std::string(200, 'a')) / std::string(200, 'b');
    fs::create_directories(folder);
    const size_t used = folder.string().size() + 1;
    const std::string finalPath =
        (folder / (std::string(kPathBufferSize - 2 - used - 4, 'r') + ".pdf")).string();
    ASSERT_EQ(finalPath.size(), kPathBufferSize - 2);
    WriteAll(finalPath, "mine");
    Download d;
    d.id = "long";
    d.size = 5;
    d.finalPath = finalPath;
    WriteAll(DownloadTempPath(finalPath, d.id), "hello");
    Add(d);
    handle.downloadVerifier->PushTask(d.id);

    const Heard verdict = Verdict(d.id);
    EXPECT_EQ(verdict.event, NRXEVT_DOWNLOAD_STOP);
    EXPECT_EQ(verdict.info.code, NRX_E_VERIFY_FAILED);
    EXPECT_EQ(EventsFor(d.id), 1);
    EXPECT_EQ(Read(d.id).state, 3);
    EXPECT_EQ(ReadFileBytes(finalPath), "mine");
    EXPECT_FALSE(fs::exists(DownloadTempPath(finalPath, d.id)));
}

TEST_F(DownloadVerifyTest, LocalPassStopsCutOffTransfersAndQueuesTransferredFilesOnce) {
    const fs::path folder = Folder("local");
    Download cut;
    cut.id = "cut";
    cut.size = 300;
    cut.finalPath = (folder / "cut.bin").string();
    cut.state = 1;
    cut.segmentStates = {1, 2, 1};
    Download finished = cut;
    finished.id = "finished";
    finished.state = 2;
    Download pending;
    pending.id = "pending";
    pending.type = 0;
    pending.finalPath = Folder("local/pending").string();
    Download sentinel = pending;
    sentinel.id = "sentinel";
    for (const Download& d : {cut, finished, pending}) Add(d);

    handle.downloadVerifier->DoVerifyLocal();
    // Queued once more, as a worker may: the second entry finds the file verified.
    handle.downloadVerifier->PushTask(pending.id);
    Add(sentinel);
    handle.downloadVerifier->PushTask(sentinel.id);
    EXPECT_EQ(Verdict(pending.id).event, NRXEVT_DOWNLOAD_VERIFIED);
    EXPECT_EQ(Verdict(sentinel.id).event, NRXEVT_DOWNLOAD_VERIFIED);

    EXPECT_EQ(EventsFor(pending.id), 1);
    EXPECT_EQ(EventsFor(cut.id), 0);
    EXPECT_EQ(EventsFor(finished.id), 0);
    const Stored stopped = Read(cut.id);
    EXPECT_EQ(stopped.state, 3);
    EXPECT_EQ(stopped.segments, (std::vector<int>{3, 2, 3}));
    EXPECT_EQ(Read(finished.id).state, 2);
    EXPECT_EQ(Read(pending.id).state, 2);
}

}  // namespace
