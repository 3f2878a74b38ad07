/*
 * Converts between row numbers and their text ids; FormatId writes what ParseId reads back, given
 * a positive row of up to 18 digits.
 */
#include "Ids.h"

namespace devserver {

std::string FormatId(IdKind kind, int64_t row) {
    return std::string(1, static_cast<char>(kind)) + std::to_string(row);
}

std::optional<int64_t> ParseId(IdKind kind, std::string_view text) {
    // Nineteen characters are the letter and 18 digits, which always fit int64_t, so the loop
    // below needs no overflow check.
    if (text.size() < 2 || text.size() > 19 || text[0] != static_cast<char>(kind) ||
        text[1] == '0') {
        return std::nullopt;
    }
    int64_t row = 0;
    for (char c : text.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        row = row * 10 + (c - '0');
    }
    return row;
}

}  // namespace devserver
