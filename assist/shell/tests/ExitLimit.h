// How long the program's exit may take in the exit tests.
#pragma once

#include <chrono>

namespace nrx::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NRX_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NRX_SANITIZED_BUILD 1
#endif
#endif

// The program's exit may take 5 s. A sanitized build runs the same exit two to three times
// slower (6 to 11 s seen under the address sanitizer beside other tests), so there the limit
// says only that nothing waits out a server or a stuck thread (12 s to minutes).
#ifdef NRX_SANITIZED_BUILD
constexpr std::chrono::seconds kExitLimit{15};
#else
constexpr std::chrono::seconds kExitLimit{5};
#endif

}  // namespace nrx::test
