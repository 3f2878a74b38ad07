// The file an upload was built from, by device and inode. Every segment opens the source
// again by its path; whoever can write the folder could put a link or another file there in
// between, and the transfer would carry that file's bytes under this one's name. An upload's
// source is a regular file named by a path that is no link (the program records a chosen link
// by the file it names): each open follows no link and checks that the path still names the
// same file.
#pragma once

#include <sys/types.h>

#include <string>

namespace Norix {

struct SourceIdentity {
    bool known = false;  // the path named a regular file, not through a link, at build
    dev_t device = 0;
    ino_t inode = 0;
};

// The regular file path names now; unknown for a link or anything else.
SourceIdentity IdentifySource(const std::string& path);
// A descriptor open for reading on path when it is still the file of identity, else -1. A
// FIFO or device in its place is never waited on.
int OpenSameSource(const std::string& path, const SourceIdentity& identity);
// Whether path still names the file of identity (always, for an unknown identity).
bool SourceHolds(const std::string& path, const SourceIdentity& identity);

}  // namespace Norix
