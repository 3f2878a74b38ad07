#include "base/HeapSettings.h"

#include <malloc.h>

namespace {

// Free memory above this at an arena's top goes back to the system (glibc's own default,
// held fixed).
constexpr int kTrimThresholdBytes = 128 * 1024;
// Arenas for all threads: the transfers' threads share them with little waiting.
constexpr int kArenas = 8;

}  // namespace

void SetHeapToGiveMemoryBack() {
    mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
    mallopt(M_ARENA_MAX, kArenas);
}
