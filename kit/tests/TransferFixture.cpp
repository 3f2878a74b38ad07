/*
 * Builds the ground for transfer tests: a server configuration, a session with its own store,
 * generated source files, and packages made from them. A test writes a file with Source, describes
 * it with FileEntry and gets file ids from Package; those ids are then the key to segments, stored
 * records and events. Notifications collect in the shared event log, and the waiting methods
 * search that log rather than the transfer itself. SetUp has to succeed before the other methods
 * that use the handle can work.
 */
#include "TransferFixture.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <random>

#include "FileBytes.h"
#include "base/KitHandle.h"
#include "store/CSqlOperator.h"
#include "verify/CVerifyThread.h"

namespace kittest {
namespace {

nrx::test::DevServerConfig Config(std::vector<std::string> extraArgs) {
    nrx::test::DevServerConfig config;
    // The caller's arguments come after the default, so a --segment-size among them is the later
    // one and takes effect.
    config.extraArgs = {"--segment-size", "4096"};
    config.extraArgs.insert(config.extraArgs.end(), extraArgs.begin(), extraArgs.end());
    return config;
}

std::string Event(const Heard& heard) {
    return std::to_string(heard.event) + ":" + std::to_string(heard.info.code);
}

}  // namespace

bool PathExists(const std::string& path) {
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// downloads is computed from folder, which works because folder is declared before it and so is
// constructed first.
TransferTest::TransferTest(std::vector<std::string> extraArgs)
    : KitApiTest(Config(std::move(extraArgs))), downloads(folder.path() + "/dl") {}

void TransferTest::SetUp() {
    // A failed ASSERT in SetUp keeps the test body from running, so tests may rely on all the
    // steps here.
    ASSERT_EQ(ActiveApp(), 0);
    const std::string store = folder.path() + "/file_record.db";
    ASSERT_EQ(NRXC_RegistUsrDB(handle, store.c_str()), 0);
    // The server marks a segment uploaded a moment after the sender saw it through; the
    // verification threads look again sooner than the kit's five seconds.
    constexpr std::chrono::milliseconds kRetryPause{100};
    handle->uploadVerifier =
        std::make_unique<Norix::CVerifyThread>(handle, NRX_UPLOAD, *handle->clock, kRetryPause);
    handle->downloadVerifier =
        std::make_unique<Norix::CVerifyThread>(handle, NRX_DOWNLOAD, *handle->clock, kRetryPause);
    ASSERT_EQ(NRXC_RegistNotifier(handle, EventLog::Notify, &events), 0);
    ASSERT_EQ(mkdir(downloads.c_str(), 0755), 0);
}

std::string TransferTest::Source(const std::string& name, size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    // The standard fixes the output of mt19937, so the same seed and size give the same bytes on
    // each run. With one seed, a shorter file is a prefix of a longer one.
    for (char& c : data) c = static_cast<char>(random());
    const std::string path = folder.path() + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the data is flushed and
    // the file closed before its path is handed out.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    return path;
}

FileEntity_t TransferTest::FileEntry(const std::string& path) {
    FileEntity_t entry;
    std::memset(&entry, 0, sizeof entry);
    // "/t/a.bin" gives "a.bin"; a path without a slash is kept whole, because npos + 1 is 0.
    const std::string name = path.substr(path.rfind('/') + 1);
    std::snprintf(entry.name, sizeof entry.name, "%s", name.c_str());
    std::snprintf(entry.absolutePath, sizeof entry.absolutePath, "%s", path.c_str());
    std::snprintf(entry.path, sizeof entry.path, "/");
    entry.type = 1;
    entry.mode = 0640;
    struct stat st;
    // A file that cannot be examined gets size 0 instead of failing here, so an entry can also be
    // made for a missing path.
    entry.size = stat(path.c_str(), &st) == 0 ? st.st_size : 0;
    return entry;
}

FileEntity_t TransferTest::FolderEntry(const std::string& name) {
    FileEntity_t entry;
    std::memset(&entry, 0, sizeof entry);
    std::snprintf(entry.name, sizeof entry.name, "%s", name.c_str());
    // A folder's path includes its own name, "/x/" for "x", whereas a file entry has just "/". The
    // type and absolutePath stay zero from the memset.
    std::snprintf(entry.path, sizeof entry.path, "/%s/", name.c_str());
    entry.mode = 0755;
    return entry;
}

std::vector<std::string> TransferTest::Package(std::vector<FileEntity_t> entries) {
    PackageStat_t package;
    const int count = static_cast<int>(entries.size());
    EXPECT_EQ(NRXC_CreatePackage(handle, "project-1", "transfer", "", nullptr, 0, entries.data(),
                                 count, &package),
              0);
    std::vector<FileStat_t> stats(entries.size());
    // room goes in as the capacity of stats and is read afterwards as the number of records to
    // take, so the loop follows it and not count.
    int room = count;
    EXPECT_EQ(NRXC_GetPackageFileInfos(handle, NRX_UPLOAD, package.packageId, 0, 0, nullptr,
                                       stats.data(), &room),
              0);
    std::vector<std::string> ids;
    for (int i = 0; i < room; ++i) ids.push_back(stats[static_cast<size_t>(i)].fileId);
    return ids;
}

std::vector<std::string> TransferTest::SegmentIds(const std::string& fileId) {
    Norix::NRXSegmentList segments;
    EXPECT_EQ(handle->restSession->GetFileSenderSegList(NRX_UPLOAD, fileId, &segments), 0);
    std::vector<std::string> ids;
    for (const Norix::NRXSegment_t* s : segments) ids.push_back(s->Segment_ID);
    // The list holds plain pointers that must be released here; the ids were copied into strings
    // before that.
    Norix::DestroySegmentList(segments);
    return ids;
}

std::vector<std::string> TransferTest::FileEvents(const std::string& fileId) {
    std::vector<std::string> out;
    // A condition that is true at once makes this a look at what has been heard so far, without
    // waiting.
    for (const Heard& h : events.WaitUntil([](const std::vector<Heard>&) { return true; }))
        if (fileId == h.info.fileId) out.push_back(Event(h));
    return out;
}

std::vector<std::string> TransferTest::WaitUploadEnd(const std::string& fileId) {
    // The condition searches the whole log, so an end that arrived before this call is found too.
    // A stop also counts, which lets a test see the events of a failed upload instead of waiting
    // for a verification.
    events.WaitUntil([&](const std::vector<Heard>& heard) {
        for (const Heard& h : heard)
            if (fileId == h.info.fileId &&
                (h.event == NRXEVT_UPLOAD_VERIFIED || h.event == NRXEVT_UPLOAD_STOP))
                return true;
        return false;
    });
    return FileEvents(fileId);
}

std::vector<std::string> TransferTest::WaitFileEvent(const std::string& fileId, int event) {
    // An earlier occurrence satisfies this at once, so it cannot be used to wait for a second
    // event of the same kind. FileEvents then looks again and may also return events that came
    // just after.
    events.WaitUntil([&](const std::vector<Heard>& heard) {
        for (const Heard& h : heard)
            if (h.event == event && fileId == h.info.fileId) return true;
        return false;
    });
    return FileEvents(fileId);
}

FilePtr TransferTest::Stored(int direction, const std::string& fileId) {
    // The record is owned from the start, so the early returns below release it. A failed query,
    // an absent row and a failed read all give null.
    FilePtr record(Norix::NewFileInfo());
    bool exists = false;
    if (!handle->store->Query(&Norix::CSqlConnect::FileInfoExist, direction, fileId, &exists) ||
        !exists)
        return nullptr;
    if (!handle->store->GetFileInfo(direction, fileId, record.get())) return nullptr;
    return record;
}

Norix::CUtilTransfer& TransferTest::Engine(int direction) {
    // Any value other than NRX_UPLOAD selects the download engine.
    return direction == NRX_UPLOAD ? *handle->uploadEngine : *handle->downloadEngine;
}

}  // namespace kittest
