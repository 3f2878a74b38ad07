/*
 * Writes and reads the header of a merged stream, appending big-endian fields to a string and
 * parsing them back from a byte buffer. The encoder is either run whole over a member list or
 * driven in steps: the fixed part with the member count first, then exactly that many members in
 * order. Both directions apply the same path rule and member limit.
 */
#include "mfile_format.h"

#include <cstring>

namespace varn {
namespace {

// Keeps just the low bytes of value: 258 in 2 bytes gives 01 02, while 65536 would give 00 00, so
// callers bound it first.
void PutBE(std::string* out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint64_t GetBE(const uint8_t* p, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
    return value;
}

}  // namespace

bool MergedPathIsSafe(std::string_view path) {
    if (path.empty() || path.size() > kMergedMaxPath || path.front() == '/') return false;
    if (path.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    // The bound includes path.size() so that a trailing slash is caught: "a/" leaves start at 2,
    // an empty last part, and is refused.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

size_t MergedHeaderSize(size_t count, size_t pathBytes) {
    return kMergedFixedHeader + count * kMergedMemberFixed + pathBytes;
}

bool BeginMergedHeader(size_t count, std::string* out) {
    if (count > kMergedMaxMembers) return false;
    out->append(kMergedMagic, sizeof kMergedMagic);
    PutBE(out, count, 4);
    return true;
}

bool AppendMergedMember(std::string_view path, uint64_t size, uint32_t mode, std::string* out) {
    if (!MergedPathIsSafe(path)) return false;
    PutBE(out, path.size(), 2);
    out->append(path);
    PutBE(out, size, 8);
    PutBE(out, mode, 4);
    return true;
}

// On false, out may already hold the fixed part and earlier members.
bool EncodeMergedHeader(const std::vector<MergedMember>& members, std::string* out) {
    if (!BeginMergedHeader(members.size(), out)) return false;
    for (const auto& m : members) {
        if (!AppendMergedMember(m.path, m.size, m.mode, out)) return false;
    }
    return true;
}

// Holds no state between calls: after NeedMore, pass the whole header again from its first byte.
// Until Ok, members may be partly filled and headerLength is unset.
DecodeResult DecodeMergedHeader(const uint8_t* data, size_t length,
                                std::vector<MergedMember>* members, size_t* headerLength) {
    members->clear();
    if (length == 0) return DecodeResult::NeedMore;
    // A wrong first byte is refused at once, without waiting for eight.
    if (length < sizeof kMergedMagic)
        return std::memcmp(data, kMergedMagic, length) == 0 ? DecodeResult::NeedMore
                                                            : DecodeResult::Malformed;
    if (std::memcmp(data, kMergedMagic, sizeof kMergedMagic) != 0) return DecodeResult::Malformed;
    if (length < kMergedFixedHeader) return DecodeResult::NeedMore;
    uint64_t count = GetBE(data + 8, 4);
    if (count > kMergedMaxMembers) return DecodeResult::Malformed;
    size_t pos = kMergedFixedHeader;
    for (uint64_t i = 0; i < count; ++i) {
        if (pos > kMergedMaxHeader) return DecodeResult::Malformed;
        if (length - pos < 2) return DecodeResult::NeedMore;
        size_t pathLength = GetBE(data + pos, 2);
        if (pathLength == 0 || pathLength > kMergedMaxPath) return DecodeResult::Malformed;
        // Subtracting from length, which pos never exceeds, avoids overflow. The 12 is size plus
        // mode; path "a/b" needs 15 bytes after its length field.
        if (length - pos - 2 < pathLength + 12) return DecodeResult::NeedMore;
        MergedMember m;
        m.path.assign(reinterpret_cast<const char*>(data + pos + 2), pathLength);
        if (!MergedPathIsSafe(m.path)) return DecodeResult::Malformed;
        m.size = GetBE(data + pos + 2 + pathLength, 8);
        m.mode = static_cast<uint32_t>(GetBE(data + pos + 2 + pathLength + 8, 4));
        members->push_back(std::move(m));
        pos += kMergedMemberFixed + pathLength;
    }
    *headerLength = pos;
    return DecodeResult::Ok;
}

}  // namespace varn
