/*
 * Puts one C interface in front of several transfer backends: a call finds its operation in the
 * table its handle points to and passes the handle's backend object along. Tables sit in a
 * process-wide array of atomic pointers, filled by registration and read when a handle is opened
 * or set, so registration has to come first. From then on the handle carries its own table pointer
 * and the array is not consulted again.
 */
#include "zelt/zelt.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "front/zelt_backends.h"
#include "front/zelt_log.h"

namespace {

// Static storage starts each slot at null, which marks an index that has no backend.
std::atomic<const ZeltBackendOps*> backend_impls[ZELT_BACKEND_COUNT];

bool valid_index(int32_t index) {
    return index >= 0 && index < ZELT_BACKEND_COUNT;
}

// Resolves the operation slot of a handle, or null when the call cannot be forwarded.
template <typename Slot>
Slot slot_of(const ZeltHandle* handle, Slot ZeltBackendOps::*member) {
    // A handle cleared by zelt_backend_init, or set to an index with nothing registered, has null
    // ops. The slot returned below may be null too, so callers test the result and not the handle.
    if (!handle || !handle->ops) return nullptr;
    return handle->ops->*member;
}

}  // namespace

void zelt_global_init() {
    // Threads that arrive during the first call wait until registration has finished, so none
    // returns to find the array half filled.
    static std::once_flag once;
    std::call_once(once, [] { zelt_register_builtin_backends(); });
}

int32_t zelt_backend_register(int32_t index, const ZeltBackendOps* table) {
    if (!table || !valid_index(index)) return -1;
    const ZeltBackendOps* expected = nullptr;
    // The first table for an index wins; a second one gets -2 and changes nothing, even if it is
    // the same table. Only the pointer is stored, so the table must outlive the handles that use
    // it.
    if (!backend_impls[index].compare_exchange_strong(expected, table)) return -2;
    return 0;
}

// Clears without closing, so an object the handle still holds is forgotten. The backend then reads
// 0, itself a valid index; it is the null ops that marks the handle as unusable.
void zelt_backend_init(ZeltHandle* handle) {
    if (handle) std::memset(handle, 0, sizeof *handle);
}

int32_t zelt_backend_set(ZeltHandle* handle, void* object, int32_t index) {
    if (!handle || !valid_index(index)) return ZELT_E_BAD_ARG;
    handle->backend = index;
    handle->object = object;
    // May load null when nothing is registered there. The call still succeeds, and later calls
    // through the handle answer ZELT_E_UNSUPPORTED.
    handle->ops = backend_impls[index].load();
    return VRIP_SUCCESS;
}

int32_t zelt_get_backend(const ZeltHandle* handle) {
    return handle ? handle->backend : static_cast<int32_t>(ZELT_E_BAD_ARG);
}

ZeltHandle* zelt_open(int32_t role, int32_t backend) {
    if (!valid_index(backend)) {
        ZLOG_ERR("Invalid backend type %d\n", backend);
        return nullptr;
    }
    // Loaded once, so the table checked here is the one the handle keeps.
    const ZeltBackendOps* ops = backend_impls[backend].load();
    if (!ops || !ops->open) {
        ZLOG_ERR("Unsupport backend type %d\n", backend);
        return nullptr;
    }
    auto* handle = static_cast<ZeltHandle*>(std::calloc(1, sizeof(ZeltHandle)));
    if (!handle) {
        ZLOG_ERR("out of memory\n");
        return nullptr;
    }
    handle->backend = backend;
    handle->ops = ops;
    handle->object = ops->open(role);
    // No object means the backend could not open; the handle has not left this function, so it is
    // freed here.
    if (!handle->object) {
        ZLOG_ERR("zelt open failed\n");
        std::free(handle);
        return nullptr;
    }
    return handle;
}

int32_t zelt_close(ZeltHandle* handle) {
    auto close = slot_of(handle, &ZeltBackendOps::close);
    if (!close) return ZELT_E_UNSUPPORTED;
    int32_t rc = close(handle->object);
    // The handle is freed only on success; after any other code the caller still owns it and its
    // object. The free pairs with the calloc in zelt_open and zelt_wrap_accepted.
    if (rc == VRIP_SUCCESS) std::free(handle);
    return rc;
}

// Reads server->ops unchecked: zelt_accept and zelt_peer_accept have both proved it non-null
// before they get here.
ZeltHandle* zelt_wrap_accepted(const ZeltHandle* server, void* object) {
    auto* accepted = static_cast<ZeltHandle*>(std::calloc(1, sizeof(ZeltHandle)));
    if (!accepted) {
        ZLOG_ERR("out of memory\n");
        // The backend has already handed the object over, so it is closed here or nobody would
        // hold it.
        if (server->ops->close) server->ops->close(object);
        return nullptr;
    }
    accepted->backend = server->backend;
    accepted->ops = server->ops;
    accepted->object = object;
    return accepted;
}

ZeltHandle* zelt_accept(ZeltHandle* handle) {
    auto accept = slot_of(handle, &ZeltBackendOps::accept);
    if (!accept) return nullptr;
    void* object = accept(handle->object);
    // Null can mean no accept slot, nothing accepted or no memory; the caller cannot tell which.
    return object ? zelt_wrap_accepted(handle, object) : nullptr;
}

// Every other call forwards to its slot, or answers ZELT_E_UNSUPPORTED when there is none.
#define ZELT_FORWARD(slot, ...)                           \
    do {                                                  \
        auto fn = slot_of(handle, &ZeltBackendOps::slot); \
        if (!fn) return ZELT_E_UNSUPPORTED;               \
        return fn(handle->object, ##__VA_ARGS__);         \
    } while (0)

int32_t zelt_setCallbacks(ZeltHandle* handle, const ZeltIOCallbacks* callbacks) {
    ZELT_FORWARD(setCallbacks, callbacks);
}
// With no further arguments, the ## in the macro drops the comma and leaves fn(handle->object).
int32_t zelt_addInterface(ZeltHandle* handle) {
    ZELT_FORWARD(addInterface);
}
int32_t zelt_addInterface2(ZeltHandle* handle) {
    ZELT_FORWARD(addInterface2);
}
int32_t zelt_bind(ZeltHandle* handle, const char* address, uint16_t port) {
    ZELT_FORWARD(bind, address, port);
}
int32_t zelt_listen(ZeltHandle* handle, int32_t backlog) {
    ZELT_FORWARD(listen, backlog);
}
int32_t zelt_putFile(ZeltHandle* handle, const char* host, uint16_t port, const char* name,
                     void* reserved, int64_t size) {
    ZELT_FORWARD(putFile, host, port, name, reserved, size);
}
int32_t zelt_getFile(ZeltHandle* handle, const char* host, uint16_t port, const char* name) {
    ZELT_FORWARD(getFile, host, port, name);
}
int32_t zelt_setOpt(ZeltHandle* handle, int32_t option, const void* value, int32_t length) {
    ZELT_FORWARD(setOpt, option, value, length);
}
int32_t zelt_getOpt(ZeltHandle* handle, int32_t option, void* out, int32_t length) {
    ZELT_FORWARD(getOpt, option, out, length);
}
// The slot behind this call is named stopFile, unlike the other forwards, whose slots share the
// public name.
int32_t zelt_stopPutFile(ZeltHandle* handle) {
    ZELT_FORWARD(stopFile);
}
int32_t zelt_getName(ZeltHandle* handle, char* buffer, int32_t size) {
    ZELT_FORWARD(getName, buffer, size);
}
int32_t zelt_getLastError(ZeltHandle* handle) {
    ZELT_FORWARD(getLastError);
}
int32_t zelt_wait(ZeltHandle* handle) {
    ZELT_FORWARD(wait);
}
int32_t zelt_registNotifier(ZeltHandle* handle, ZeltNotifier notifier, void* user) {
    ZELT_FORWARD(registNotifier, notifier, user);
}

#undef ZELT_FORWARD

void zelt_getVersion(int32_t* major, int32_t* minor, int32_t* patch) {
    if (major) *major = 3;
    if (minor) *minor = 0;
    if (patch) *patch = 6;
}
