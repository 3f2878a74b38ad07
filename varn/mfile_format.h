// Encoding and decoding of the merged-stream header, as pure functions over buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varn {

constexpr char kMergedMagic[8] = {'N', 'R', 'X', 'M', 'R', 'G', '0', '1'};
constexpr size_t kMergedFixedHeader = 12;  // magic + member count
constexpr size_t kMergedMemberFixed = 14;  // a member's path length, size and mode
constexpr uint32_t kMergedMaxMembers = 1u << 20;
constexpr size_t kMergedMaxPath = 511;
constexpr size_t kMergedMaxHeader = 64u << 20;

struct MergedMember {
    std::string path;  // relative, '/'-separated
    uint64_t size = 0;
    uint32_t mode = 0;
};

// True for a relative path with no empty, "." or ".." part that fits the format.
bool MergedPathIsSafe(std::string_view path);

// The header's bytes for members with paths of these lengths in all: its exact size, so that a
// caller encoding many members reserves it once.
size_t MergedHeaderSize(size_t count, size_t pathBytes);

// Appends the start of a header of count members to out; false for more than the format
// carries.
bool BeginMergedHeader(size_t count, std::string* out);
// Appends one member's record to out; false for a path the format cannot carry.
bool AppendMergedMember(std::string_view path, uint64_t size, uint32_t mode, std::string* out);

// Appends the header for these members to out. False when a member cannot be carried
// (unsafe or overlong path, too many members).
bool EncodeMergedHeader(const std::vector<MergedMember>& members, std::string* out);

enum class DecodeResult { Ok, NeedMore, Malformed };

// Decodes a header from the first length bytes of data. Ok: members and headerLength
// are filled. NeedMore: the header continues past length. Malformed: not this format.
DecodeResult DecodeMergedHeader(const uint8_t* data, size_t length,
                                std::vector<MergedMember>* members, size_t* headerLength);

}  // namespace varn
