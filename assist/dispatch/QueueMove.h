// Where a queue entry moves: one place up, one down, to the beginning, to the end. Tasks in
// a dispatcher's queue and transfer gates in theirs move the same four ways; the web page
// sends the numbers 0 to 3.
#pragma once

#include <optional>

enum class QueueMove { Up = 0, Down = 1, ToBeginning = 2, ToEnd = 3 };

// The move the web page's number names; none for a number outside 0 to 3.
inline std::optional<QueueMove> QueueMoveFromCode(int code) {
    if (code < 0 || code > 3) return std::nullopt;
    return static_cast<QueueMove>(code);
}
