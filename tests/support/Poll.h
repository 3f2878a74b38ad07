// Waiting in tests for a state that raises no event to wait on.
#pragma once

#include <chrono>
#include <functional>

namespace nrx::test {

// Asks done() every 2 ms until it answers true; false once limit has passed without it (a
// safety net for a hung peer, not a measure of speed).
bool PollUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace nrx::test
