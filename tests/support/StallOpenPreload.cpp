// nrx_stall_open: loaded into a program under test with LD_PRELOAD, it makes one file's open
// wait in the system for ever, as a thread stuck in a system call. An open of a path that
// contains NRX_STALL_OPEN_MARK, made while the FIFO NRX_STALL_OPEN_FIFO exists, first makes
// the file NRX_STALL_OPEN_FIFO + ".waiting" (holding the open's flags in decimal, a space and
// the path, for a test that holds one open of several) and then opens that FIFO for reading,
// which blocks until a writer opens it (the test's release, or never). Every other open goes
// straight to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using FopenFn = FILE* (*)(const char*, const char*);

template <typename Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void StallIfMarked(const char* path, int flags) {
    const char* mark = getenv("NRX_STALL_OPEN_MARK");
    const char* fifo = getenv("NRX_STALL_OPEN_FIFO");
    if (!path || !mark || !fifo || *mark == '\0' || !strstr(path, mark)) return;
    struct stat info;
    if (lstat(fifo, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
    static const OpenFn realOpen = Next<OpenFn>("open");
    const int waiting = realOpen((std::string(fifo) + ".waiting").c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (waiting >= 0) {
        const std::string said = std::to_string(flags) + " " + path;
        if (write(waiting, said.data(), said.size()) < 0) {
            // The mark's existence alone still tells the test of the stall.
        }
        close(waiting);
    }
    const int released = realOpen(fifo, O_RDONLY | O_CLOEXEC);
    if (released >= 0) close(released);
}

mode_t ModeOf(int flags, va_list arguments) {
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return creates ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// open is openat in the current folder; the 64-bit names are the same calls here.
int StallThenOpenAt(int folder, const char* path, int flags, mode_t mode) {
    StallIfMarked(path, flags);
    static const OpenAtFn next = Next<OpenAtFn>("openat");
    return next(folder, path, flags, mode);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    return StallThenOpenAt(AT_FDCWD, path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    return StallThenOpenAt(folder, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) {
    StallIfMarked(path, -1);
    static const FopenFn next = Next<FopenFn>("fopen");
    return next(path, mode);
}

int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int folder, const char* path, int flags, ...) __attribute__((alias("openat")));
FILE* fopen64(const char* path, const char* mode) __attribute__((alias("fopen")));

}  // extern "C"
