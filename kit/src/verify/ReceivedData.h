// A download's received data, checked and put in place: the temporary file, read through
// the check's own descriptor, must hold the bytes the kit wrote (its digest of each segment)
// and have the recorded size and digest; it is then moved to its final name, or, for a
// container, unpacked next to it.
//
// Threading: any thread; no state of its own beyond the arguments (the verification thread
// calls it with its stop and its sealing of the data).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "file_identity.h"
#include "filemem/file_memory.h"
#include "verify/ReceivedSegments.h"

namespace Norix {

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

// The facts of the record, read under its locks.
DownloadFacts FactsOf(const NRXFile_t* file);

// The folder path lies in.
std::string FolderOf(const std::string& path);

// True once the verification was asked to stop.
using StopAsked = std::function<bool()>;

// Seals the data open on fd before the check reads it (PartialFile::Seal) and records the
// identity it has then with the download: false, with nothing done, once the session's parts
// are gone; *sealed unknown when the data cannot be sealed.
using SealChecked = std::function<bool(int fd, varn::FileIdentity* sealed)>;

// Checks the received data and puts it in place; *differing gets the segments to fetch
// again (Refetch).
Outcome CheckReceived(const std::string& fileId, const DownloadFacts& facts, Placed* placed,
                      std::vector<std::string>* differing, const StopAsked& stopAsked,
                      const SealChecked& sealChecked);

}  // namespace Norix
