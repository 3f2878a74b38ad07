// A ZeltIOCallbacks table over synthetic files, so that a throughput run measures the
// protocol and not the disk. A data file named "zperf-<bytes>" exists with that size; its
// content is a fixed pseudo-random pattern computed from the offset. Reads produce the
// pattern; writes are checked against it and then dropped. Resume files live in memory.
// The callbacks may run on several threads at once (they keep state per open file and
// guard the shared tables).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zelt/zelt.h"

class PatternFiles {
public:
    PatternFiles();
    PatternFiles(const PatternFiles&) = delete;
    PatternFiles& operator=(const PatternFiles&) = delete;

    const ZeltIOCallbacks* callbacks() const { return &table_; }

    // The transfer name of a synthetic file of `bytes` bytes.
    static std::string NameFor(int64_t bytes);
    // The size a transfer name stands for; -1 when it names no synthetic file.
    static int64_t SizeOf(const std::string& name);
    // Fills `length` bytes of the pattern at file offset `offset`.
    static void Fill(int64_t offset, uint8_t* out, int32_t length);

    // Written bytes that matched the pattern, and writes that did not. Zero-filled gaps
    // (which the protocol's writer puts in front of blocks that arrive early) count as
    // neither; their blocks are checked when they arrive.
    int64_t verifiedBytes() const { return verified_.load(); }
    int64_t mismatches() const { return mismatches_.load(); }

private:
    struct OpenFile;

    static int32_t Create(const char* name, int64_t size, int32_t flags, void* user);
    static int32_t Delete(const char* name, int32_t flags, void* user);
    static int32_t Stat(const char* name, int32_t flags, int64_t* size, void* user);
    static void* Open(const char* name, int32_t flags, void* user);
    static int32_t Close(void* file, void* user);
    static int32_t Read(void* file, void* buffer, int32_t length, void* user);
    static int32_t Write(void* file, const void* buffer, int32_t length, void* user);
    static int32_t Seek(void* file, int64_t offset, int32_t origin, void* user);
    static int32_t ReadAt(void* file, int64_t offset, void* buffer, int32_t length, void* user);
    static int32_t WriteAt(void* file, int64_t offset, const void* buffer, int32_t length,
                           void* user);

    void check(int64_t offset, const uint8_t* data, int32_t length);

    ZeltIOCallbacks table_;
    std::mutex lock_;
    std::map<std::string, std::vector<uint8_t>> resumeFiles_;
    std::atomic<int64_t> verified_{0};
    std::atomic<int64_t> mismatches_{0};
};
