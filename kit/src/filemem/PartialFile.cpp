#include "filemem/PartialFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/KitLog.h"
#include "compat/file.h"

namespace Norix {
namespace {

// Attempts at a free name while other processes keep putting something there.
constexpr int kAttempts = 8;

// Never through a link, never waiting on a FIFO; the flag is dropped once the descriptor is
// known to be a regular file's.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// How far a seal sets the modification time back.
constexpr int64_t kSealSeconds = 2;

// The name's entry is the recorded file's (whatever it holds now).
bool Names(const std::string& path, const varn::FileIdentity& recorded) {
    struct stat info;
    return recorded.known && lstat(path.c_str(), &info) == 0 &&
           static_cast<uint64_t>(info.st_dev) == recorded.device &&
           static_cast<uint64_t>(info.st_ino) == recorded.inode;
}

// fd is a regular file's with no other name: not a user's file linked in under the name.
bool SoleName(int fd, struct stat* info) {
    return fstat(fd, info) == 0 && S_ISREG(info->st_mode) && info->st_nlink == 1;
}

// Closes fd, keeping errno (or setting it to error when not 0); -1.
int Drop(int fd, int error = 0) {
    const int kept = error != 0 ? error : errno;
    close(fd);
    errno = kept;
    return -1;
}

// The recorded file at path emptied in place, open for reading and writing; -1 otherwise.
int EmptyInPlace(const std::string& path, const varn::FileIdentity& recorded) {
    const int fd = open(path.c_str(), O_RDWR | kOpenFlags);
    if (fd < 0) return -1;
    struct stat info;
    if (!SoleName(fd, &info) || static_cast<uint64_t>(info.st_dev) != recorded.device ||
        static_cast<uint64_t>(info.st_ino) != recorded.inode)
        return Drop(fd, EEXIST);
    if (ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, O_RDWR) != 0) return Drop(fd);
    return fd;
}

}  // namespace

bool PartialFile::MoveAside() const {
    char aside[kPathBufferSize];
    // The name itself is taken: the first free "(n)" name beside it.
    if (file_moveUnique(path_.c_str(), path_.c_str(), aside, sizeof aside) != 0) return false;
    NRXLOG_WARNING("%s is not the kit's own file: moved aside to %s", path_.c_str(), aside);
    return true;
}

bool PartialFile::TakeAway(const varn::FileIdentity& recorded, int* emptied) const {
    *emptied = -1;
    if (Names(path_, recorded)) {
        if (unlink(path_.c_str()) == 0 || errno == ENOENT) return true;
        // Its folder's entries cannot change: the file's bytes still can.
        *emptied = EmptyInPlace(path_, recorded);
        // EEXIST: something else came to stand there meanwhile, taken away next.
        return *emptied >= 0 || errno == EEXIST;
    }
    return MoveAside() || errno == ENOENT;
}

bool PartialFile::Clear(const varn::FileIdentity& recorded, varn::FileIdentity* kept) const {
    *kept = varn::FileIdentity{};
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat info;
        if (lstat(path_.c_str(), &info) != 0) return errno == ENOENT;
        int emptied;
        if (!TakeAway(recorded, &emptied)) return false;
        if (emptied >= 0) {
            *kept = varn::IdentifyOpenFile(emptied);
            close(emptied);
            return true;
        }
    }
    errno = EEXIST;
    return false;
}

int PartialFile::Create(const varn::FileIdentity& recorded, int mode) const {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags,
                            static_cast<mode_t>(mode & 0777));
        if (fd >= 0) {
            if (fcntl(fd, F_SETFL, O_RDWR) != 0) return Drop(fd);
            return fd;
        }
        int emptied;
        if (errno != EEXIST || !TakeAway(recorded, &emptied)) return -1;
        if (emptied >= 0) return emptied;
    }
    errno = EEXIST;
    return -1;
}

int PartialFile::Open(const varn::FileIdentity& recorded) const {
    const int fd = open(path_.c_str(), O_RDWR | kOpenFlags);
    if (fd < 0) return -1;
    struct stat info;
    if (!SoleName(fd, &info) || varn::IdentifyOpenFile(fd) != recorded) return Drop(fd, ESTALE);
    if (fcntl(fd, F_SETFL, O_RDWR) != 0) return Drop(fd);
    return fd;
}

bool PartialFile::Remove(const varn::FileIdentity& recorded) const {
    if (!Names(path_, recorded)) return true;
    return varn::RemoveIfSame(path_.c_str(), recorded.device, recorded.inode);
}

varn::FileIdentity PartialFile::Seal(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) return varn::FileIdentity{};
    struct timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
    times[1].tv_sec -= kSealSeconds;
    if (futimens(fd, times) != 0) return varn::FileIdentity{};
    return varn::IdentifyOpenFile(fd);
}

bool PartialFile::SealCutShort(const varn::FileIdentity& now, const varn::FileIdentity& recorded) {
    return now.known && recorded.known && now.device == recorded.device &&
           now.inode == recorded.inode && now.size == recorded.size &&
           now.mtime_ns == recorded.mtime_ns - kSealSeconds * 1000000000LL &&
           now.ctime_ns >= recorded.ctime_ns;
}

int PartialFile::MoveInto(const std::string& finalPath, int fd, const varn::FileIdentity& checked,
                          std::string* used) const {
    // Written since the check began: its bytes are not all the ones checked.
    if (varn::IdentifyOpenFile(fd) != checked) return 1;
    char unique[kPathBufferSize];
    if (file_moveUnique(path_.c_str(), finalPath.c_str(), unique, sizeof unique) != 0) {
        NRXLOG_ERROR("%s cannot be moved to %s or a free name beside it: %s", path_.c_str(),
                     finalPath.c_str(), strerror(errno));
        return -1;
    }
    *used = unique;
    // The move changes the file's change time, not its modification time: a write after the
    // move shows there; another file put in its place shows by its identity.
    const int landed = open(unique, O_RDONLY | kOpenFlags);
    if (landed < 0) return 1;
    struct stat info;
    const bool same = SoleName(landed, &info) && SoleName(fd, &info);
    const varn::FileIdentity there = varn::IdentifyOpenFile(landed);
    const varn::FileIdentity now = varn::IdentifyOpenFile(fd);
    close(landed);
    const bool holds = same && there.device == checked.device && there.inode == checked.inode &&
                       now.size == checked.size && now.mtime_ns == checked.mtime_ns;
    if (holds) return 0;
    // The kit's file written by another process stands as no finished download; anything
    // else there is someone else's and stays.
    varn::RemoveIfSame(unique, checked.device, checked.inode);
    return 1;
}

}  // namespace Norix
