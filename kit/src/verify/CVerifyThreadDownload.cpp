// Download verification: the temporary file, read through the verification's own
// descriptor, must hold the bytes the kit wrote (its digest of each segment) and have the
// recorded size and digest; it is then moved to its final name, or, for a container,
// unpacked next to it. The verdict is stored only once every file the download stands for
// is in place; a container goes after it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <shared_mutex>

#include "base/KitLog.h"
#include "compat/file.h"
#include "compress/file_compress.h"
#include "filemem/PartialFile.h"
#include "filemem/RecordStates.h"
#include "member_file.h"
#include "mfile.h"
#include "store/CCacheManage.h"
#include "store/CSqlOperator.h"
#include "verify/CVerifyThread.h"
#include "verify/ReceivedSegments.h"
#include "verify/VerifyFiles.h"

namespace Norix {
namespace {

constexpr size_t kDigestText = 128;

// Changed: the data is not what the kit left, whatever it holds now. Refetch: some segments
// hold other bytes than the kit wrote. UnpackFailed: the data is intact, but its container
// could not be unpacked.
enum class Outcome { Verified, Failed, Stopped, Changed, Refetch, UnpackFailed };

// Where a verified download's data is.
struct Placed {
    std::string path;           // a plain file's final name; a container's own file
    bool container = false;     // unpacked: the container goes once the verdict is stored
    varn::FileIdentity data{};  // the file checked: a container goes only while path names it
};

bool IsContainer(int composition) {
    return composition == kCompositionAppendV1 || composition == kCompositionAppendV2 ||
           composition == kCompositionMergedEntry;
}

// What an attempt needs of the record, read once under its lock.
struct DownloadFacts {
    std::string finalPath;
    int type = 0;
    int composition = 0;
    uint64_t size = 0;
    int digestMethod = 0;
    std::string digest;
    int mode = 0;
    varn::FileIdentity partial;
    std::vector<ReceivedSegment> segments;
};

DownloadFacts FactsOf(const NRXFile_t* file) {
    DownloadFacts facts;
    {
        std::shared_lock<std::shared_mutex> lock(file->Lock);
        facts.finalPath = file->FilePath_Abs;
        facts.type = file->FileType;
        facts.composition = file->FileComposition;
        facts.size = file->FileSize;
        facts.digestMethod = file->DigestMethod;
        facts.digest = file->Digest;
        facts.mode = file->FileMode;
        facts.partial = file->PartialIdentity;
    }
    facts.segments = ReceivedSegmentsOf(*file);
    return facts;
}

// A descriptor that closes itself.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    const int fd_;
};

// The data at path for reading: never through a link, never waiting on a FIFO.
int OpenData(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// path still names the file open on fd.
bool Names(const std::string& path, int fd) {
    struct stat named, open;
    return lstat(path.c_str(), &named) == 0 && fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

std::string FolderOf(const std::string& path) {
    char folder[kPathBufferSize];
    file_path(path.c_str(), folder, sizeof folder);
    return folder;
}

// The data open on fd (named temp) has the recorded size and digest (0 none, 1 MD5,
// 2 SHA-1).
bool DataIntact(int fd, const std::string& temp, const DownloadFacts& facts) {
    struct stat info;
    const uint64_t size = fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    if (size != facts.size) {
        NRXLOG_INFO("%s holds %llu bytes instead of %llu", temp.c_str(),
                    static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(facts.size));
        return false;
    }
    char digest[kDigestText];
    int rc;
    switch (facts.digestMethod) {
        case kDigestNone:
            return true;
        case kDigestMd5:
            rc = fd_md5(fd, digest, sizeof digest);
            break;
        case kDigestSha1:
            rc = fd_sha1(fd, digest, sizeof digest);
            break;
        default:
            NRXLOG_INFO("%s has the unknown digest method %d", temp.c_str(), facts.digestMethod);
            return false;
    }
    // Hexadecimal digits name the same value in either case.
    if (rc == 0 && SameHexDigest(digest, facts.digest)) return true;
    NRXLOG_INFO("%s has the digest %s instead of %s", temp.c_str(), digest, facts.digest.c_str());
    return false;
}

// Received data stays private to the user until it is verified; then it takes the recorded
// permissions, never a set-id or sticky bit from the server. Through the descriptor: whatever
// its name came to stand for meanwhile keeps its own.
void TakeMode(int fd, const DownloadFacts& facts, const std::string& path) {
    if (fchmod(fd, static_cast<mode_t>(facts.mode & 0777)) != 0)
        NRXLOG_WARNING("%s keeps its private mode: %s", path.c_str(), std::strerror(errno));
}

// True once the verification was asked to stop.
using StopAsked = std::function<bool()>;

// Unpacks a verified container, open on fd, next to its final name; the members it made are
// taken away again when it does not finish, and a stop during it is no verdict.
Outcome Unpack(const std::string& container, int fd, const DownloadFacts& facts,
               const StopAsked& stopAsked) {
    const std::string folder = FolderOf(facts.finalPath);
    if (facts.composition == kCompositionMergedEntry) {
        // A member's name taken by anything gets a free "name(n)", as a plain download's does.
        const int rc =
            mfile_unzip_fd(fd, container.c_str(), facts.size, folder.c_str(), &file_uniqueName);
        if (rc == MFILE_UNZIP_STOPPED) return Outcome::Stopped;
        if (rc == 0) return Outcome::Verified;
        NRXLOG_ERROR("mfile_unzip download file: %s failed, errno: %d", container.c_str(), rc);
        return Outcome::UnpackFailed;
    }
    const bool first = facts.composition == kCompositionAppendV1;
    const int rc = first ? UnAppend(fd, container, folder, stopAsked)
                         : UnAppend_V2(fd, container, folder, stopAsked);
    if (rc == APPEND_STOPPED) return Outcome::Stopped;
    if (rc == APPEND_OK) return Outcome::Verified;
    NRXLOG_ERROR("%s [param: appendPath_Abs=%s unappend_path=%s] return:%d",
                 first ? "UnAppend" : "UnAppend_V2", container.c_str(), folder.c_str(), rc);
    return Outcome::UnpackFailed;
}

// Checks the data at path, open on fd, and puts it in place: a container is unpacked, a
// plain file moved to its final name (placed->path). A stop that came during the check (a
// large file's digest) or the unpacking leaves the file where it is.
Outcome PlaceReceived(const std::string& path, int fd, const DownloadFacts& facts,
                      const varn::FileIdentity& checked, Placed* placed,
                      const StopAsked& stopAsked) {
    if (!DataIntact(fd, path, facts)) return Outcome::Failed;
    if (stopAsked()) return Outcome::Stopped;
    // What is moved under the name is the file just checked; a container is unpacked from
    // the descriptor it was checked through.
    if (!Names(path, fd)) return Outcome::Changed;
    if (IsContainer(facts.composition)) {
        placed->path = path;
        placed->container = true;
        placed->data = varn::IdentifyOpenFile(fd);
        return Unpack(path, fd, facts, stopAsked);
    }
    if (path != facts.finalPath) {
        // What lands at the final name must be the file checked, untouched since the check
        // began.
        const int moved = PartialFile(path).MoveInto(facts.finalPath, fd, checked, &placed->path);
        if (moved < 0) return Outcome::Failed;
        if (moved > 0) {
            NRXLOG_ERROR("%s is not the file checked, or was written since: not verified",
                         placed->path.c_str());
            return Outcome::Changed;
        }
    }
    TakeMode(fd, facts, placed->path);
    return Outcome::Verified;
}

// Seals the data open on fd before the check reads it (PartialFile::Seal) and records the
// identity it has then with the download: false, with nothing done, once the session's parts
// are gone; *sealed unknown when the data cannot be sealed.
using SealChecked = std::function<bool(int fd, varn::FileIdentity* sealed)>;

// Checks the received data and puts it in place; *differing gets the segments to fetch
// again (Refetch).

Outcome CheckReceived(const std::string& fileId, const DownloadFacts& facts, Placed* placed,
                      std::vector<std::string>* differing, const StopAsked& stopAsked,
                      const SealChecked& sealChecked) {
    // A folder has no data to check: it exists or not.
    if (facts.type == kFileTypeFolder)
        return isdir(facts.finalPath.c_str()) ? Outcome::Verified : Outcome::Failed;
    // An empty file is the one the build made and recorded, untouched since.
    if (facts.size == 0) {
        const Descriptor data(OpenData(facts.finalPath));
        if (data.get() < 0 || !facts.partial.known || facts.partial.size != 0 ||
            varn::IdentifyOpenFile(data.get()) != facts.partial)
            return Outcome::Changed;
        TakeMode(data.get(), facts, facts.finalPath);
        return Outcome::Verified;
    }

    const std::string temp = DownloadTempPath(facts.finalPath, fileId);
    if (file_access(temp.c_str()) == 0) {
        // The file the kit left, not written since: its bytes are then the ones the kit
        // wrote, which its segments' digests tell, whoever wrote to it while it ran.
        const Descriptor data(OpenData(temp));
        if (data.get() < 0 || !facts.partial.known ||
            varn::IdentifyOpenFile(data.get()) != facts.partial)
            return Outcome::Changed;
        // Bytes anyone writes from here on show before the data is put in place.
        varn::FileIdentity checked;
        // The session ended: no verdict, and the data stays as it was recorded.
        if (!sealChecked(data.get(), &checked)) return Outcome::Stopped;
        if (!checked.known) return Outcome::Changed;
        if (!DifferingSegments(data.get(), facts.segments, facts.digestMethod != kDigestNone,
                               stopAsked, differing))
            return Outcome::Stopped;
        if (!differing->empty()) return Outcome::Refetch;
        return PlaceReceived(temp, data.get(), facts, checked, placed, stopAsked);
    } else {
        // A run cut off between the rename and its stored verdict left no temporary file and
        // its data, checked before the rename, under the final name, which stays there (an
        // earlier kit moved containers there too).
        const Descriptor data(OpenData(facts.finalPath));
        if (data.get() < 0 || !PartialMovedTo(facts.finalPath, facts.partial))
            return Outcome::Changed;
        return PlaceReceived(facts.finalPath, data.get(), facts, facts.partial, placed, stopAsked);
    }
}

// The journal of the download's unpacking, recorded with the download in the store: a
// journal beside the container that is not this one is not the kit's. The verification's
// thread.
class StoredJournal : public varn::JournalLedger {
public:
    StoredJournal(NRXFile_t* file, std::function<bool()> persist)
        : file_(file), persist_(std::move(persist)) {}

    bool Recorded(uint64_t* device, uint64_t* inode) override {
        std::shared_lock<std::shared_mutex> lock(file_->Lock);
        *device = file_->UnpackJournal.device;
        *inode = file_->UnpackJournal.inode;
        return file_->UnpackJournal.known;
    }
    bool Record(bool known, uint64_t device, uint64_t inode) override {
        {
            std::unique_lock<std::shared_mutex> lock(file_->Lock);
            file_->UnpackJournal = varn::FileIdentity{};
            file_->UnpackJournal.known = known;
            file_->UnpackJournal.device = device;
            file_->UnpackJournal.inode = inode;
        }
        return persist_();
    }

private:
    NRXFile_t* const file_;
    const std::function<bool()> persist_;
};

bool Listed(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The resume files of the segments to fetch again, gone or empty, so that none claims their
// blocks, and the pieces kept of them; false when a file can be neither.
bool ForgetSegments(const NRXFile_t* file, const DownloadFacts& facts,
                    const std::vector<std::string>& ids) {
    const std::string folder = FolderOf(facts.finalPath);
    for (NRXSegment_t* segment : file->SegmentList)
        if (segment && Listed(ids, segment->Segment_ID) && !ForgetResumeFile(folder, segment))
            return false;
    return true;
}

}  // namespace

void CVerifyThread::VerifyDownload(const std::string& fileId, bool* done, bool final,
                                   int* stopCode) {
    *done = false;
    std::optional<LoadedFile> loaded;
    thread_.WithSessionParts([&] { loaded.emplace(handle_->cache.get(), NRX_DOWNLOAD, fileId); });
    NRXFile_t* file = loaded ? loaded->get() : nullptr;
    if (!file) return;
    const DownloadFacts facts = FactsOf(file);
    // The record stored as it stands: no more once the session ended.
    const std::function<bool()> persist = [&] {
        bool stored = false;
        thread_.WithSessionParts(
            [&] { stored = handle_->store->PersistentFileInfo(NRX_DOWNLOAD, file); });
        return stored;
    };
    StoredJournal journal(file, persist);
    const varn::LedgerScope ledger(&journal);
    Placed placed{facts.finalPath};
    std::vector<std::string> differing;
    Outcome outcome = CheckReceived(
        fileId, facts, &placed, &differing, [this] { return !IsRunning(); },
        [&](int fd, varn::FileIdentity* sealed) {
            // Within the session's parts: a thread left behind changes nothing of the data.
            return thread_.WithSessionParts([&] {
                *sealed = PartialFile::Seal(fd);
                if (!sealed->known) return;
                {
                    std::unique_lock<std::shared_mutex> lock(file->Lock);
                    file->PartialIdentity = *sealed;
                }
                handle_->store->PersistentFileInfo(NRX_DOWNLOAD, file);
            });
        });
    // A check or an unpacking cut short by a stop is no verdict, and neither is one that
    // ended after it (the next session may be fetching the file again by then): the file
    // stays in state 4; data already moved into place is found there next time, and an
    // unpacking done again first takes away what this one made.
    if (outcome == Outcome::Stopped || !IsRunning()) return;
    if (outcome == Outcome::Refetch && !ForgetSegments(file, facts, differing))
        outcome = Outcome::Changed;
    if (outcome == Outcome::Refetch) {
        // Written over by someone else while the kit received it, or since: those segments
        // are fetched again into the same file, never verified with other bytes.
        NRXLOG_ERROR(
            "Verify download file: %s holds other bytes than received in %zu segments, "
            "fetched again",
            fileId.c_str(), differing.size());
        for (NRXSegment_t* segment : file->SegmentList)
            if (segment && Listed(differing, segment->Segment_ID))
                SetSegState(segment, kSegmentRedo);
        WriteState(file, kFileStopped);
        *stopCode = NRX_E_TEMP_DAMAGED;
        return;
    }
    if (outcome == Outcome::Changed) {
        // Fetched again from the first segment, as when the data went missing: whatever
        // it holds is no proof of the sender's bytes, nor a reason to give the file up.
        NRXLOG_ERROR("Verify download file: %s changed since it was received, fetched again",
                     fileId.c_str());
        PartialFile(DownloadTempPath(facts.finalPath, fileId)).Remove(facts.partial);
        {
            std::unique_lock<std::shared_mutex> lock(file->Lock);
            file->PartialIdentity = varn::FileIdentity{};
        }
        WriteState(file, kFileStopped, kSegmentRedo);
        *stopCode = NRX_E_TEMP_DAMAGED;
        return;
    }
    if (outcome == Outcome::UnpackFailed) {
        // Whole, but not in place: the data stays as received, and a later start finds it
        // complete and unpacks it again.
        WriteState(file, kFileStopped);
        *stopCode = NRX_E_UNPACK_FAILED;
        return;
    }
    if (outcome == Outcome::Verified) {
        *done = true;
        if (!placed.container) {
            // The record keeps the name the data now has.
            std::unique_lock<std::shared_mutex> lock(file->Lock);
            file->FilePath_Abs = placed.path;
        }
        WriteState(file, kFileFinished);
        // Its members are in place and recorded: the container has done its part. Only the
        // file checked goes: whatever came to stand at its name meanwhile stays.
        if (placed.container) {
            if (!varn::RemoveIfSame(placed.path.c_str(), placed.data.device, placed.data.inode))
                NRXLOG_WARNING("%s is no longer the container received and stays",
                               placed.path.c_str());
            varn::ForgetUnpacking(placed.path);
        }
        return;
    }
    if (!final) return;
    // The next transfer fetches the whole file again.
    if (facts.type != kFileTypeFolder && facts.size != 0)
        PartialFile(DownloadTempPath(facts.finalPath, fileId)).Remove(facts.partial);
    WriteState(file, kFileStopped, kSegmentRedo);
}

}  // namespace Norix
