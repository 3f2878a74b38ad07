// The file an upload was built from, by device and inode. Every segment opens the source
// again by its path; whoever can write the folder could put a link or another file there in
// between, and the transfer would carry that file's bytes under this one's name. Each open
// checks that the path still names the same file, and follows no link where the build found
// none.
#pragma once

#include <sys/types.h>

#include <string>

namespace Norix {

struct SourceIdentity {
    bool known = false;    // the path named a regular file at build
    bool viaLink = false;  // the path itself was a link then (as the user chose it)
    dev_t device = 0;
    ino_t inode = 0;
};

// The regular file path names now; unknown for anything else.
SourceIdentity IdentifySource(const std::string& path);
// A descriptor open for reading on path when it is still the file of identity, else -1. A
// FIFO or device in its place is never waited on.
int OpenSameSource(const std::string& path, const SourceIdentity& identity);
// Whether path still names the file of identity (always, for an unknown identity).
bool SourceHolds(const std::string& path, const SourceIdentity& identity);

}  // namespace Norix
