// A tmpfs of a given size mounted over a folder for one scope: a file system of the test's
// own that fills up. Mounting needs root (or mount rights); where it is refused, mounted()
// is false and the test skips.
#pragma once

#include <cstdint>
#include <string>

namespace nrx::test {

class SmallFileSystem {
public:
    SmallFileSystem(const std::string& folder, uint64_t bytes);
    // Unmounts (lazily, should a file still be open in it).
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    // Grows or shrinks the file system, its files kept.
    bool Resize(uint64_t bytes);

private:
    const std::string folder_;
    bool mounted_ = false;
};

}  // namespace nrx::test
