// Which file a path named when a transfer took it up: device, inode, size and the
// modification and change times to the nanosecond. A source read again later (each segment,
// each run, after a restart) must still be that file, unchanged, or its bytes would be mixed
// with another version's under one name.
#pragma once

#include <cstdint>
#include <cstdio>

namespace varn {

struct FileIdentity {
    bool known = false;  // a regular file, named by a path that is no link
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
};

bool operator==(const FileIdentity& a, const FileIdentity& b);
inline bool operator!=(const FileIdentity& a, const FileIdentity& b) {
    return !(a == b);
}

// The regular file path names now, without following a link; unknown for anything else.
FileIdentity IdentifyFile(const char* path);
// The regular file open on fd; unknown for anything else.
FileIdentity IdentifyOpenFile(int fd);
// A stream for reading and writing ("rb+") on the regular file path names, never through a
// link and never waiting on a FIFO; null for anything else (a file with another name, which
// may be someone's file elsewhere, included), or when it cannot be opened. It creates
// nothing. The caller closes it.
FILE* OpenRegularForUpdate(const char* path);

// A descriptor open for reading on path when it names, without a link, a regular file of
// exactly that identity; else -1. A FIFO or device in its place is never waited on.
int OpenSameFile(const char* path, const FileIdentity& expected);

// Removes what path names (not followed) while it is the entry of that device and inode, a
// folder only once empty: true once removed. Whatever else came to stand there stays.
bool RemoveIfSame(const char* path, uint64_t device, uint64_t inode);

}  // namespace varn
