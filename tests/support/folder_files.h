// File-access callbacks of a zelt transfer over real files in one folder, for tests.
// Names are taken as file names inside the folder. The data file is opened without
// truncation (a resumed download keeps what it has); the resume file is truncated when
// opened for writing. Hooks let a test watch writes or make them fail.
//
// Threads: the callbacks are called on the transfer's threads; the hooks and counters
// are safe to use from any thread. The object must outlive every transfer using it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zelt/zelt.h"

namespace nrx_test {

class FolderFiles {
public:
    explicit FolderFiles(std::string folder);

    // A table whose user value is this object.
    ZeltIOCallbacks callbacks();

    std::string path(const std::string& name) const { return folder_ + "/" + name; }
    bool exists(const std::string& name) const;
    std::vector<uint8_t> read(const std::string& name) const;
    void write(const std::string& name, const std::vector<uint8_t>& bytes) const;

    // Data writes at or beyond this offset fail (-1 disables).
    std::atomic<int64_t> failWritesFrom{-1};
    // Called after every data write with its offset and length (set before the transfer).
    std::function<void(int64_t offset, int32_t length)> onWrite;
    std::atomic<int64_t> bytesWritten{0};

private:
    std::string folder_;
};

// A fresh folder under `base` (a test passes ::testing::TempDir()).
std::string MakeTempFolder(const std::string& base, const char* tag);
// `size` bytes from a seeded generator.
std::vector<uint8_t> RandomBytes(size_t size, uint64_t seed);

}  // namespace nrx_test
