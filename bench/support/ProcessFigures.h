// What the benchmark tools measure of their own process and how they report it: CPU time,
// resident sizes, the kit's functions looked up by name, one result line.
#pragma once

#include <dlfcn.h>
#include <sys/resource.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

// User and system CPU seconds of the process so far.
inline double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A "Vm...:" or "Rss...:" figure of /proc/self/status in KiB; -1 when it cannot be read.
inline long StatusKib(const char* key) {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long kib = -1;
    const size_t length = std::strlen(key);
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, key, length) == 0) kib = std::atol(line + length);
    }
    std::fclose(status);
    return kib;
}

// Starts the peak resident size (VmHWM) again from the present size.
inline void ResetPeak() {
    if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

// Looks an exported function of the library up; the first one missing is named in *missing.
template <typename F>
bool Resolve(void* library, const char* name, F* out, std::string* missing) {
    *out = reinterpret_cast<F>(dlsym(library, name));
    if (!*out && missing->empty()) *missing = name;
    return *out != nullptr;
}

// One result line to standard error and, unless results is empty, to the end of that file.
inline void ResultLine(const std::string& results, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
inline void ResultLine(const std::string& results, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", line);
    if (results.empty()) return;
    if (FILE* out = std::fopen(results.c_str(), "a")) {
        std::fprintf(out, "%s\n", line);
        std::fclose(out);
    }
}

}  // namespace bench
