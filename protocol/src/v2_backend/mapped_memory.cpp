#include "v2_backend/mapped_memory.h"

#include <sys/mman.h>

void* MapMemory(size_t bytes) {
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void UnmapMemory(void* memory, size_t bytes) {
    if (memory) munmap(memory, bytes);
}
