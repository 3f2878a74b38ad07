// Append containers: several files packed into one behind a text header.
//
// Version 1 (composition 2): per member "path*name*size*|", then "?", then the members'
//   bytes one after another. A member unpacks to folder + name + the part of path from
//   its last "/".
// Version 2 (composition 3): per member "name*size*|", then "?", then the bytes. name
//   begins with "/" and a member unpacks to folder (without its trailing "/") + name.
// Header texts hold no "*", "|", "?" or NUL; sizes are decimal and below 2 GiB.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Norix {

struct MiniFile_t {
    std::string path;   // where the writer reads the member; version 1 also records it
    std::string name;   // version 1: folder part under the unpacking folder; version 2: "/..."
    uint64_t size = 0;  // the member's length
};

enum AppendResult {
    APPEND_OK = 0,
    APPEND_UNREADABLE = 3,     // cannot be read, or not a well-formed container
    APPEND_CREATE_FAILED = 4,  // a member file cannot be created or written
    APPEND_NO_MEMORY = 5,
    APPEND_STOPPED = 6,  // the stop check answered true
};

// True once an unpacking under way is to end; called between chunks of data.
using UnpackStop = std::function<bool()>;

// Write a container at path (which must not hold data yet). 0, or -1 on any failure,
// leaving what was written for the caller to remove. Any thread; no state.
int ToAppend(const std::vector<MiniFile_t>& members, const std::string& container);
int ToAppend_V2(const std::vector<MiniFile_t>& members, const std::string& container);

// Unpack a container into folder (ending in "/"); the container itself is never changed.
// Nothing is written outside folder, and nothing at all when the header is malformed or
// promises more bytes than the container holds. Each member is a new file of its own
// (member_file.h): a name taken by anything gives it the free "name(n)". An unpacking that
// fails or is stopped removes the members it made; another unpacking of the same container
// first removes what the last one made, until varn::ForgetUnpacking. Any thread; no state.
// The container is read through fd, the very file its caller checked, whatever its path
// names by now (the unpacking's journal goes beside that path); the caller keeps fd. The
// forms without fd open the container at its path, never through a link.
int UnAppend(int fd, const std::string& container, const std::string& folder,
             const UnpackStop& stop = {});
int UnAppend_V2(int fd, const std::string& container, const std::string& folder,
                const UnpackStop& stop = {});
int UnAppend(const std::string& container, const std::string& folder, const UnpackStop& stop = {});
int UnAppend_V2(const std::string& container, const std::string& folder,
                const UnpackStop& stop = {});

// The header's field list: split at every "|" (text after the last is ignored), each
// entry split at every "*" (text after its last is ignored), all fields in order.
std::vector<std::string> ParseAppendFields(const std::string& header);

}  // namespace Norix
