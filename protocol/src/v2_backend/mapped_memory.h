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

// A base for T (struct T : MappedObject<T>) whose every new and delete, the nothrow forms
// included, map and unmap: for an object a transfer thread makes once per session, which
// from the heap would leave its size in that thread's arena.
template <typename T>
struct MappedObject {
    static void* operator new(size_t bytes) {
        void* memory = MapMemory(bytes);
        if (!memory) throw std::bad_alloc();
        return memory;
    }
    static void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
        return MapMemory(bytes);
    }
    static void operator delete(void* memory, size_t bytes) noexcept { UnmapMemory(memory, bytes); }
    // Called only when a constructor throws after the nothrow form.
    static void operator delete(void* memory, const std::nothrow_t&) noexcept {
        UnmapMemory(memory, sizeof(T));
    }
};
