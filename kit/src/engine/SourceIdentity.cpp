/*
 * Takes a source file's device and inode once, then compares them on each later open's own
 * descriptor, so the file checked is the file read.
 */
#include "engine/SourceIdentity.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Norix {

SourceIdentity IdentifySource(const std::string& path) {
    SourceIdentity identity;
    struct stat info;
    // lstat reports a link itself, so a link fails S_ISREG and known stays false.
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return identity;
    identity.known = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    return identity;
}

int OpenSameSource(const std::string& path, const SourceIdentity& identity) {
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct stat info;
    // F_SETFL with O_RDONLY, which is zero, clears O_NONBLOCK again once the open is over.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != identity.device ||
        info.st_ino != identity.inode || fcntl(fd, F_SETFL, O_RDONLY) != 0) {
        close(fd);
        // Set after close, which may change errno; a failed open above keeps its own.
        errno = ESTALE;
        return -1;
    }
    return fd;
}

bool SourceHolds(const std::string& path, const SourceIdentity& identity) {
    if (!identity.known) return true;
    const int fd = OpenSameSource(path, identity);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace Norix
