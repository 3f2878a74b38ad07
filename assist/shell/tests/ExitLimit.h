// How long the program's exit may take in the exit tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "StuckLimits.h"

namespace nrx::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NRX_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NRX_SANITIZED_BUILD 1
#endif
#endif

// The program's exit waits at most 1 s on what may not answer, all such waits side by side.
// Where what it waits on is a request (a silent server or resolver), waiting it out takes the
// request's own 12 s; elsewhere (an open held on a FIFO) for ever. A sanitized build runs the
// same exit two to three times slower (6 to 11 s seen under the address sanitizer beside other
// tests), so there every exit gets kStuckLimit, which tells only a wait for ever apart.
#ifdef NRX_SANITIZED_BUILD
constexpr std::chrono::milliseconds kExitBeforeRequestGivesUp{kStuckLimit};
#else
constexpr std::chrono::milliseconds kExitBeforeRequestGivesUp{kBeforeRequestGivesUp};
#endif

// Checks that the program, asked to end at `asked`, has ended within `limit`, and records how
// long it took with the test's result ("exit_ms").
inline void ExpectEndedInTime(std::chrono::steady_clock::time_point asked,
                              std::chrono::milliseconds limit) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    ::testing::Test::RecordProperty("exit_ms", static_cast<int>(took.count()));
    std::printf("[   EXIT   ] %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_LT(took, limit) << "the exit took " << took.count() << " ms";
}

}  // namespace nrx::test
