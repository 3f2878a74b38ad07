// What stands where the transfer store is kept, looked at before SQLite opens it by its name:
// SQLite would wait on a FIFO, write through a link, or fail on a damaged file with an error
// that tells nothing of the cause. Any thread.
#pragma once

#include <string>

namespace Norix {

enum class StoreFile {
    Usable,     // nothing yet, or a regular file that is empty or begins as a database does
    NotAFile,   // a FIFO, a folder, a device, a link or a file with another name too, at the
                // path or at a companion's
    NotAStore,  // a regular file that is no SQLite database
};

// The store at path and its companions ("-journal", "-wal", "-shm"), each looked at through
// a descriptor that never follows a link nor waits.
StoreFile CheckStoreFile(const std::string& path);

}  // namespace Norix
