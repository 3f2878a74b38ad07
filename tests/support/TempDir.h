// A fresh folder under the system's temporary location, removed with everything in it
// when the object goes away.
#pragma once

#include <string>

namespace nrx::test {

class TempDir {
public:
    // Throws std::runtime_error when the folder cannot be made.
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace nrx::test
