#include "verify/ReceivedData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include "base/KitLog.h"
#include "compat/file.h"
#include "compress/file_compress.h"
#include "filemem/PartialFile.h"
#include "filemem/RecordStates.h"
#include "mfile.h"
#include "verify/VerifyFiles.h"

namespace Norix {
namespace {

constexpr size_t kDigestText = 128;

bool IsContainer(int composition) {
    return composition == kCompositionAppendV1 || composition == kCompositionAppendV2 ||
           composition == kCompositionMergedEntry;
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

}  // namespace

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

std::string FolderOf(const std::string& path) {
    char folder[kPathBufferSize];
    file_path(path.c_str(), folder, sizeof folder);
    return folder;
}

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
        // A seal cut short by the process's end left it so, unwritten.
        const Descriptor data(OpenData(temp));
        if (data.get() < 0 || !facts.partial.known) return Outcome::Changed;
        const varn::FileIdentity now = varn::IdentifyOpenFile(data.get());
        if (now != facts.partial && !PartialFile::SealCutShort(now, facts.partial))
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

}  // namespace Norix
