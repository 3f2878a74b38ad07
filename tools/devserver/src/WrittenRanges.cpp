/*
 * Keeps written ranges merged in a map, so that full coverage is a check of one entry.
 */
#include "WrittenRanges.h"

#include <algorithm>
#include <iterator>

namespace devserver {

bool WrittenRanges::Add(int64_t offset, int64_t length) {
    int64_t start = std::max<int64_t>(offset, 0);
    int64_t end = std::min(size_, offset + std::max<int64_t>(length, 0));
    if (start >= end) return Covered();
    // Swallow every range that overlaps or touches [start, end).
    auto it = ranges_.upper_bound(start);
    // With [0, 10) stored, adding [10, 20) steps back to it because its end reaches the new start,
    // and the two become [0, 20).
    if (it != ranges_.begin() && std::prev(it)->second >= start) --it;
    while (it != ranges_.end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        it = ranges_.erase(it);
    }
    ranges_.emplace(start, end);
    return Covered();
}

bool WrittenRanges::Covered() const {
    if (size_ <= 0) return true;
    return ranges_.size() == 1 && ranges_.begin()->first == 0 && ranges_.begin()->second == size_;
}

}  // namespace devserver
