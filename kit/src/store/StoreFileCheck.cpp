#include "store/StoreFileCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "compat/RegularFile.h"

namespace Norix {
namespace {

// The first bytes of every SQLite database file.
constexpr char kDatabaseHeader[] = "SQLite format 3";

// Absent, or a regular file with no other name (SQLite writes into whatever file a name
// leads to: a user's file linked in under a companion's name would take the index or the
// log); *fd is then its descriptor, or -1 when absent.
bool AbsentOrRegular(const std::string& path, int* fd) {
    *fd = OpenRegularFile(path, O_RDONLY);
    return *fd >= 0 || errno == ENOENT;
}

}  // namespace

StoreFile CheckStoreFile(const std::string& path) {
    for (const char* companion : {"-journal", "-wal", "-shm"}) {
        int fd;
        if (!AbsentOrRegular(path + companion, &fd)) return StoreFile::NotAFile;
        if (fd >= 0) close(fd);
    }
    int fd;
    if (!AbsentOrRegular(path, &fd)) return StoreFile::NotAFile;
    if (fd < 0) return StoreFile::Usable;
    char header[sizeof kDatabaseHeader];
    const ssize_t n = pread(fd, header, sizeof header, 0);
    close(fd);
    // SQLite makes a database of an empty file.
    if (n == 0) return StoreFile::Usable;
    const bool database = n == static_cast<ssize_t>(sizeof header) &&
                          std::memcmp(header, kDatabaseHeader, sizeof header) == 0;
    return database ? StoreFile::Usable : StoreFile::NotAStore;
}

}  // namespace Norix
