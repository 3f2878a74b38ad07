// How long the program's exit may take in the exit tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace nrx::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NRX_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NRX_SANITIZED_BUILD 1
#endif
#endif

// The program's exit waits at most 1 s on what may not answer (a silent server, a thread stuck
// on a disk), all such waits side by side, and must end within 2 s also on a busy machine;
// the limit leaves 1 s more for the exit's own work where the test machine is busier still
// (1.1 to 2.4 s seen at a load of 35 to 40 on 8 cores). A sanitized build runs the same exit
// two to three times slower (6 to 11 s seen under the address sanitizer beside other tests),
// so there the limit says only that nothing waits out a server or a stuck thread (12 s to
// minutes).
#ifdef NRX_SANITIZED_BUILD
constexpr std::chrono::milliseconds kExitLimit{15000};
#else
constexpr std::chrono::milliseconds kExitLimit{3000};
#endif

// Checks that the program, asked to end at `asked`, has ended within kExitLimit, and records
// how long it took with the test's result ("exit_ms"), so that runs can be measured.
inline void ExpectEndedInTime(std::chrono::steady_clock::time_point asked) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    ::testing::Test::RecordProperty("exit_ms", static_cast<int>(took.count()));
    std::printf("[   EXIT   ] %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_LT(took, kExitLimit) << "the exit took " << took.count() << " ms";
}

}  // namespace nrx::test
