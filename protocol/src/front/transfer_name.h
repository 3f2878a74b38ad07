// The rule that keeps a transfer name inside the receiving folder, for every backend.
#pragma once

#include <cstddef>
#include <cstring>

constexpr size_t kTransferNameMax = 255;

// Whether `name` may become a file name inside the transfer folder: not null, at most 255
// bytes, no '/', '\\' or "..". The empty name passes; a backend that needs one checks it.
inline bool transfer_name_confined(const char* name) {
    return name && strnlen(name, kTransferNameMax + 1) <= kTransferNameMax &&
           !std::strchr(name, '/') && !std::strchr(name, '\\') && !std::strstr(name, "..");
}
