/*
 * Turns stat results into identities and uses them to open or remove a path only while it still
 * names the expected entry. The two open functions open first and then check the descriptor with
 * fstat, so the file examined is the one handed to the caller, even if the path is replaced in
 * between. Both open without blocking and restore blocking mode before returning.
 */
#include "file_identity.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varn {
namespace {

int64_t Nanoseconds(const struct timespec& t) {
    // The cast comes first so the product is computed in 64 bits: 2 s and 5 ns give 2000000005.
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileIdentity FromStat(const struct stat& info) {
    FileIdentity identity;
    // The result keeps known false and zeros elsewhere, so two unknown identities compare equal.
    // Callers have to test known themselves, as OpenSameFile does.
    if (!S_ISREG(info.st_mode)) return identity;
    identity.known = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = static_cast<uint64_t>(info.st_size);
    identity.mtime_ns = Nanoseconds(info.st_mtim);
    identity.ctime_ns = Nanoseconds(info.st_ctim);
    return identity;
}

}  // namespace

bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.known == b.known && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

FileIdentity IdentifyFile(const char* path) {
    struct stat info;
    // lstat describes a link itself, which FromStat then leaves unknown.
    if (lstat(path, &info) != 0) return FileIdentity{};
    return FromStat(info);
}

FileIdentity IdentifyOpenFile(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) return FileIdentity{};
    return FromStat(info);
}

FILE* OpenRegularForUpdate(const char* path) {
    const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    struct stat info;
    FILE* stream = nullptr;
    // A file with another name may be someone's file elsewhere, linked in under this one.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
        fcntl(fd, F_SETFL, O_RDWR) == 0)
        stream = fdopen(fd, "rb+");
    // After a successful fdopen the stream owns fd, so it is closed here only on failure.
    if (!stream) close(fd);
    return stream;
}

int OpenSameFile(const char* path, const FileIdentity& expected) {
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct stat info;
    if (!expected.known || fstat(fd, &info) != 0 || FromStat(info) != expected ||
        fcntl(fd, F_SETFL, O_RDONLY) != 0) {
        close(fd);
        // Set after close, which could change errno, so every mismatch reports the same error.
        errno = ESTALE;
        return -1;
    }
    return fd;
}

bool RemoveIfSame(const char* path, uint64_t device, uint64_t inode) {
    struct stat info;
    if (lstat(path, &info) != 0 || info.st_dev != device || info.st_ino != inode) return false;
    return (S_ISDIR(info.st_mode) ? rmdir(path) : unlink(path)) == 0;
}

}  // namespace varn
