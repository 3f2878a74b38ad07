#include "base/HeapSettings.h"

#include <malloc.h>

namespace {

// Free memory above this at an arena's top goes back to the system (glibc's own default,
// held fixed).
constexpr int kTrimThresholdBytes = 128 * 1024;
// Fixing the trim threshold also fixes the size from which glibc maps a block of its own, which
// it would otherwise raise, as blocks are freed, up to 32 MiB. Left at 128 KiB, every frame
// buffer and texture of the window's software renderer (a machine without a graphics card: a
// test's virtual display) and of the web engine came as fresh zeroed pages and went with an
// munmap that interrupts every core the process runs on: half the CPU of a busy machine's exit,
// and of each repaint. Held at glibc's own ceiling, the memory left after transfers is as before
// (bench/core-memory.sh).
constexpr int kMapThresholdBytes = 32 * 1024 * 1024;
// Arenas for all threads: the transfers' threads share them with little waiting.
constexpr int kArenas = 8;

}  // namespace

void SetHeapToGiveMemoryBack() {
    mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
    mallopt(M_MMAP_THRESHOLD, kMapThresholdBytes);
    mallopt(M_ARENA_MAX, kArenas);
}

void GiveFreedPagesBack() {
    malloc_trim(0);
}
