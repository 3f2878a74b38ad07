// libnrx-largealloc: preloaded into a process (LD_PRELOAD), it notes every allocation from
// the C library's allocator of NRX_LARGEALLOC_LEAST bytes or more (131072, the allocator's
// default size from which it maps memory itself) with the calls that made it; at exit it
// appends one entry per distinct call stack to NRX_LARGEALLOC_OUT (standard error without
// it): how many such allocations, their smallest and largest size, the thread that made the
// first, and the stack as "module +offset" lines (bench/large-allocations.sh turns them into
// functions and lines). Such allocations matter to an idle process's size: each one the
// allocator maps and frees raises the size from which it maps (up to 32 MiB), and what is
// served below it from a thread's heap stays there, the top of the heap kept.
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

constexpr int kFrames = 48;
constexpr int kSkippedFrames = 2;  // Note and the interposed function
constexpr int kSites = 65536;      // a power of two: the table is open-addressed

struct Site {
    void* frames[kFrames];
    int depth;
    unsigned long count;
    size_t least, most;
    char thread[16];
};

Site sites[kSites];
int siteCount = 0;
unsigned long lostCount = 0;  // allocations whose stacks found no room
pthread_mutex_t sitesLock = PTHREAD_MUTEX_INITIALIZER;
size_t least = 131072;
bool ready = false;  // set once the constructor has read the settings

// Set while a thread notes an allocation: what backtrace allocates is not noted.
__attribute__((tls_model("initial-exec"))) thread_local bool noting = false;

void Note(size_t size) {
    if (!ready || size < least || noting) return;
    noting = true;
    void* frames[kFrames + kSkippedFrames];
    const int depth = backtrace(frames, kFrames + kSkippedFrames) - kSkippedFrames;
    uintptr_t hash = static_cast<uintptr_t>(depth);
    for (int f = 0; f < depth; ++f)
        hash = hash * 1000003u ^ reinterpret_cast<uintptr_t>(frames[kSkippedFrames + f]);
    pthread_mutex_lock(&sitesLock);
    Site* site = nullptr;
    // Most sites are left free, so that a probe ends soon: a full table counts as lost.
    for (int probe = 0; probe < kSites / 2 && !site; ++probe) {
        Site& slot = sites[(hash + static_cast<uintptr_t>(probe)) & (kSites - 1)];
        if (slot.count == 0) {
            if (siteCount >= kSites / 2) break;
            ++siteCount;
            std::memcpy(slot.frames, frames + kSkippedFrames, sizeof(void*) * depth);
            slot.depth = depth;
            slot.least = size;
            pthread_getname_np(pthread_self(), slot.thread, sizeof slot.thread);
            site = &slot;
        } else if (slot.depth == depth &&
                   std::memcmp(slot.frames, frames + kSkippedFrames, sizeof(void*) * depth) == 0) {
            site = &slot;
        }
    }
    if (site) {
        ++site->count;
        if (size < site->least) site->least = size;
        if (size > site->most) site->most = size;
    } else {
        ++lostCount;
    }
    pthread_mutex_unlock(&sitesLock);
    noting = false;
}

__attribute__((constructor)) void Start() {
    if (const char* text = getenv("NRX_LARGEALLOC_LEAST")) least = strtoul(text, nullptr, 10);
    // backtrace loads the unwinder on its first call, which allocates: done here, once.
    void* frame;
    noting = true;
    backtrace(&frame, 1);
    noting = false;
    ready = true;
}

__attribute__((destructor)) void Report() {
    noting = true;
    const char* path = getenv("NRX_LARGEALLOC_OUT");
    FILE* out = path ? fopen(path, "a") : nullptr;
    if (!out) out = stderr;
    pthread_mutex_lock(&sitesLock);
    fprintf(out, "largealloc least=%zu sites=%d lost=%lu pid=%d\n", least, siteCount, lostCount,
            static_cast<int>(getpid()));
    for (const Site& site : sites) {
        if (site.count == 0) continue;
        fprintf(out, "site count=%lu least=%zu most=%zu thread=%s\n", site.count, site.least,
                site.most, site.thread[0] ? site.thread : "?");
        for (int f = 0; f < site.depth; ++f) {
            Dl_info info{};
            // A return address: the call is the byte before it.
            const uintptr_t at = reinterpret_cast<uintptr_t>(site.frames[f]) - 1;
            if (dladdr(reinterpret_cast<void*>(at), &info) && info.dli_fname) {
                fprintf(out, "  %s +0x%zx\n", info.dli_fname,
                        static_cast<size_t>(at - reinterpret_cast<uintptr_t>(info.dli_fbase)));
            } else {
                fprintf(out, "  ? %p\n", site.frames[f]);
            }
        }
    }
    pthread_mutex_unlock(&sitesLock);
    if (out != stderr) fclose(out);
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    Note(size);
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    size_t bytes;
    if (!__builtin_mul_overflow(count, size, &bytes)) Note(bytes);
    return __libc_calloc(count, size);
}

void* realloc(void* memory, size_t size) {
    Note(size);
    return __libc_realloc(memory, size);
}

void* memalign(size_t alignment, size_t size) {
    Note(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    Note(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** memory, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    Note(size);
    void* block = __libc_memalign(alignment, size);
    if (!block) return ENOMEM;
    *memory = block;
    return 0;
}

}  // extern "C"
