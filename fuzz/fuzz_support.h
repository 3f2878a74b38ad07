// Shared pieces of the fuzz targets and the seed writer: a check that aborts (so libFuzzer
// keeps the input), silenced logs, in-memory protocol files, a scratch folder and the
// framing that splits one input into several packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zelt/zelt.h"

struct BitmapList;

// A property of the code under test that every input must keep; a broken one aborts.
#define FUZZ_CHECK(condition)                                              \
    do {                                                                   \
        if (!(condition)) FuzzCheckFailed(#condition, __FILE__, __LINE__); \
    } while (0)
[[noreturn]] void FuzzCheckFailed(const char* condition, const char* file, int line);

// The protocol logs every level into /dev/null, so its formatting of hostile text runs
// while nothing is printed. Call once, from LLVMFuzzerInitialize.
void QuietProtocolLog();

// The shape every bitmap list keeps whatever it was fed: its geometry as the layout made
// it, positions inside the bitmap and the count inside the block count.
void CheckListShape(const BitmapList* list);
// Asks the sending scheduler for `steps` blocks on a clock that advances `stepMs` per
// block from *clock; each answer must be a block of the list.
void CheckScheduler(BitmapList* list, int steps, uint32_t* clock, uint32_t stepMs);

// A ZeltIOCallbacks table over byte strings held in memory, keyed by file name. One
// thread; the table's user pointer is the object itself.
class MemoryFiles {
public:
    MemoryFiles();
    MemoryFiles(const MemoryFiles&) = delete;
    MemoryFiles& operator=(const MemoryFiles&) = delete;

    const ZeltIOCallbacks* callbacks() const { return &table_; }
    std::map<std::string, std::string>& files() { return files_; }

private:
    struct Open;
    ZeltIOCallbacks table_;
    std::map<std::string, std::string> files_;
};

// A folder of this process under TMPDIR (or /tmp), made on first use and emptied by
// Clear. The fuzz targets unpack into it; one thread. libFuzzer ends the process without
// running exit handlers, so the folder stays behind: run-fuzz.sh gives every run a
// TMPDIR of its own and removes it.
class ScratchFolder {
public:
    static ScratchFolder& Get();
    const std::string& path() const { return path_; }
    // Removes everything inside the folder (never following links).
    void Clear();
    struct Entry {
        std::string path;  // relative to the folder
        char type;         // 'd' folder, 'f' regular file, 'l' link, '?' anything else
    };
    // Every entry below the folder, sorted by path.
    std::vector<Entry> List() const;
    // Total bytes of the regular files below the folder.
    uint64_t FileBytes() const;
    // Writes bytes to a file of this name inside the folder; false on failure.
    bool Put(const std::string& name, const uint8_t* data, size_t size) const;

private:
    ScratchFolder();
    std::string path_;
};

// Several packets in one fuzz input: each is a big-endian u16 length and that many
// bytes; a last length that runs past the input takes what is left.
class FrameReader {
public:
    FrameReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // False once the input is used up.
    bool Next(const uint8_t** frame, size_t* length);

private:
    const uint8_t* data_;
    size_t size_;
};
void AppendFrame(std::string* out, const uint8_t* data, size_t length);
