#include "v2_backend/mapped_memory.h"

#include <sys/mman.h>

// The leak checker scans the heaps, stacks and globals, not mapped pages: what a mapped session
// points to (its bitmaps, cipher, queues) would read as leaked at an exit during a transfer.
// Under it, each mapping is one of the regions it scans.
#if defined(__SANITIZE_ADDRESS__)
#define NRX_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define NRX_LEAK_CHECKED 1
#endif
#endif

#ifdef NRX_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

void* MapMemory(size_t bytes) {
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
#ifdef NRX_LEAK_CHECKED
    __lsan_register_root_region(memory, bytes);
#endif
    return memory;
}

void UnmapMemory(void* memory, size_t bytes) {
    if (!memory) return;
#ifdef NRX_LEAK_CHECKED
    __lsan_unregister_root_region(memory, bytes);
#endif
    munmap(memory, bytes);
}
