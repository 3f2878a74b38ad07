// Ids on the wire are a kind letter followed by the row number ("p12", "f7", "s40"), so a
// package id handed where a file id belongs is refused instead of naming another row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace devserver {

enum class IdKind : char { kUser = 'u', kPackage = 'p', kFile = 'f', kSegment = 's' };

std::string FormatId(IdKind kind, int64_t row);
// The row number of a well-formed id of that kind (no sign, no leading zero, above 0).
std::optional<int64_t> ParseId(IdKind kind, std::string_view text);

}  // namespace devserver
