// The byte ranges written into a file of known size, merged as they come in any order and
// any number of times; tells when they cover the whole file.
#pragma once

#include <cstdint>
#include <map>

namespace devserver {

class WrittenRanges {
public:
    explicit WrittenRanges(int64_t size) : size_(size) {}

    // Adds [offset, offset + length) clipped to the file; answers true when the ranges now
    // cover every byte of it (a file of size 0 is covered from the start).
    bool Add(int64_t offset, int64_t length);
    bool Covered() const;

private:
    const int64_t size_;
    std::map<int64_t, int64_t> ranges_;  // start -> end, disjoint and not touching
};

}  // namespace devserver
