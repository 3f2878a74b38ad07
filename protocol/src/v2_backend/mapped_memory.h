// The sessions' large buffers (file blocks, receive batches, acknowledgement rounds, send
// marks and batches), mapped apart from the allocator's heaps. Freed, their pages go back to
// the system at once. From the heaps they would stay in the arenas of the transfer threads
// that used them: the C library keeps the top of a thread's heap, and every large chunk it
// maps and frees raises the size below which it serves requests from those heaps. Any thread.
#pragma once

#include <cstddef>
#include <new>

// bytes of zeroed memory; null when none can be mapped.
void* MapMemory(size_t bytes);
// Gives back what MapMemory mapped, of the same size. Null accepted.
void UnmapMemory(void* memory, size_t bytes);

// A T made in memory of its own; null when none can be mapped.
template <typename T>
T* NewMapped() {
    void* memory = MapMemory(sizeof(T));
    return memory ? new (memory) T() : nullptr;
}

// Ends and unmaps a T that NewMapped made. Null accepted.
template <typename T>
void DeleteMapped(T* object) {
    if (!object) return;
    object->~T();
    UnmapMemory(object, sizeof(T));
}
