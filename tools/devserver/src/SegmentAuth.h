// The value a client proves it may move a segment with:
// lower-case hex SHA-1 of (lower-case hex SHA-1 of the segment id, ":", the salt).
#pragma once

#include <string>

namespace devserver {

// 40 lower-case hexadecimal digits of the SHA-1 of `text`.
std::string Sha1Hex(const std::string& text);
std::string SegmentAuthValue(const std::string& segmentId, const std::string& salt);

}  // namespace devserver
