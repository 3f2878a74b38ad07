// Calls into the caller's file-access table. A slot the caller left empty fails the way the
// file system would, so a partial table can never make the backend jump to null.
#pragma once

#include <cstdint>

#include "zelt/zelt.h"

inline void* io_open(const ZeltIOCallbacks& cb, const char* name, int32_t flags) {
    return cb.open ? cb.open(name, flags, cb.user) : nullptr;
}
inline int32_t io_close(const ZeltIOCallbacks& cb, void* file) {
    return cb.close ? cb.close(file, cb.user) : -1;
}
inline int32_t io_stat(const ZeltIOCallbacks& cb, const char* name, int32_t flags, int64_t* size) {
    return cb.stat ? cb.stat(name, flags, size, cb.user) : -1;
}
inline int32_t io_create(const ZeltIOCallbacks& cb, const char* name, int64_t size, int32_t flags) {
    return cb.create ? cb.create(name, size, flags, cb.user) : -1;
}
inline int32_t io_read(const ZeltIOCallbacks& cb, void* file, void* buf, int32_t length) {
    return cb.read ? cb.read(file, buf, length, cb.user) : -1;
}
inline int32_t io_write(const ZeltIOCallbacks& cb, void* file, const void* buf, int32_t length) {
    return cb.write ? cb.write(file, buf, length, cb.user) : -1;
}
inline int32_t io_seek(const ZeltIOCallbacks& cb, void* file, int64_t offset) {
    return cb.seek ? cb.seek(file, offset, 0, cb.user) : -1;
}
