// Shared 32-bit counters (for example a channel's send tokens) changed by several
// threads. Each change is one atomic read-modify-write, so no update is lost; readers
// use load() and see some recent value. Callable from any thread.
#pragma once

#include <atomic>
#include <cstdint>

using zelt_counter = std::atomic<int32_t>;

inline void atomic_inc(zelt_counter* c) {
    c->fetch_add(1);
}
inline void atomic_dec(zelt_counter* c) {
    c->fetch_sub(1);
}
inline void atomic_add(zelt_counter* c, int32_t n) {
    c->fetch_add(n);
}
inline void atomic_sub(zelt_counter* c, int32_t n) {
    c->fetch_sub(n);
}
inline void atomic_set(zelt_counter* c, int32_t value) {
    c->store(value);
}
