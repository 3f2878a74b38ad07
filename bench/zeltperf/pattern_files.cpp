/*
 * Serves file callbacks without a disk: a data file's size is read from its name and its bytes are
 * computed from the offset. The constructor stores `this` in the table, and the static callbacks
 * get it back as `user`. The flags decide between data and resume files; Open records that choice
 * in the handle, so Read and Write need no flags. ReadAt and WriteAt set the handle's position and
 * then go through Read and Write, which end in Fill or check for data files. lock_ guards the
 * resume map and the counters are atomic, but a handle's position is unguarded, so threads must
 * not share a handle at the same time.
 */
#include "pattern_files.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

const char kPrefix[] = "zperf-";

// The SplitMix64 output function with the word index as its state. It keeps nothing between calls,
// so any part of a file can be computed alone and in any order.
uint64_t PatternWord(uint64_t index) {
    uint64_t z = index + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

bool IsResume(int32_t flags) {
    return (flags & ZELT_FILE_RESUME) != 0;
}

// A zero-filled gap (the pattern holds no run of zeros longer than a few bytes).
bool ZeroFill(const uint8_t* data, int32_t length) {
    // A length of 0 also yields true, so an empty write leaves both counters alone.
    for (int32_t i = 0; i < length; ++i) {
        if (data[i] != 0) return false;
    }
    return true;
}

}  // namespace

struct PatternFiles::OpenFile {
    bool resume;
    std::string name;
    int64_t size;      // data files
    int64_t position;  // where the next read or write goes
};

// The entries are positional and must follow the member order of ZeltIOCallbacks. The stored
// `this` would still point at the source object in a copy, which is why copying is deleted.
PatternFiles::PatternFiles()
    : table_{Create, Delete, Stat, Open, Close, Read, Write, Seek, ReadAt, WriteAt, this} {}

std::string PatternFiles::NameFor(int64_t bytes) {
    return kPrefix + std::to_string(bytes);
}

int64_t PatternFiles::SizeOf(const std::string& name) {
    if (name.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return -1;
    char* end = nullptr;
    const long long size = std::strtoll(name.c_str() + sizeof kPrefix - 1, &end, 10);
    // The whole rest of the name must be a positive number: "zperf-1048576" gives 1048576, while
    // "zperf-", "zperf-0" and "zperf-12x" give -1.
    return *end == 0 && size > 0 ? size : -1;
}

// Offset 13 with length 20 takes bytes 13 to 15 from word 1, copies words 2 and 3, and takes byte
// 32 from word 4. The shifts pick the lowest byte first, which agrees with the memcpy on a
// little-endian host.
void PatternFiles::Fill(int64_t offset, uint8_t* out, int32_t length) {
    // Ragged head and tail byte by byte, whole words in between.
    while (length > 0 && offset % 8 != 0) {
        *out++ = static_cast<uint8_t>(PatternWord(static_cast<uint64_t>(offset) / 8) >>
                                      (8 * (offset % 8)));
        ++offset;
        --length;
    }
    uint64_t index = static_cast<uint64_t>(offset) / 8;
    for (; length >= 8; length -= 8, out += 8) {
        const uint64_t word = PatternWord(index++);
        std::memcpy(out, &word, 8);
    }
    for (int i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(PatternWord(index) >> (8 * i));
}

void PatternFiles::check(int64_t offset, const uint8_t* data, int32_t length) {
    if (ZeroFill(data, length)) return;
    uint8_t edge[8];
    bool same = true;
    // Ragged head and tail against a filled copy, whole words compared in place.
    const int32_t head = static_cast<int32_t>(std::min<int64_t>((8 - offset % 8) % 8, length));
    // head is at most 7 and fits edge: offset 13 gives 3, offset 16 gives 0. A write that ends
    // before the next word boundary is compared completely here.
    Fill(offset, edge, head);
    same = std::memcmp(edge, data, static_cast<size_t>(head)) == 0;
    uint64_t index = static_cast<uint64_t>(offset + head) / 8;
    int32_t at = head;
    for (; same && length - at >= 8; at += 8) {
        uint64_t word;
        std::memcpy(&word, data + at, 8);
        same = word == PatternWord(index++);
    }
    if (same && at < length) {
        Fill(offset + at, edge, length - at);
        same = std::memcmp(edge, data + at, static_cast<size_t>(length - at)) == 0;
    }
    if (same) {
        // A write counts as a whole: a single wrong byte adds one mismatch and none of its length
        // to the verified bytes.
        verified_.fetch_add(length);
    } else {
        mismatches_.fetch_add(1);
    }
}

int32_t PatternFiles::Create(const char* name, int64_t, int32_t flags, void* user) {
    auto* self = static_cast<PatternFiles*>(user);
    // Nothing is stored for a data file; creating it only checks that its name carries a size. The
    // size argument is ignored.
    if (!IsResume(flags)) return SizeOf(name) > 0 ? 0 : -1;
    std::lock_guard<std::mutex> guard(self->lock_);
    self->resumeFiles_[name].clear();
    return 0;
}

int32_t PatternFiles::Delete(const char* name, int32_t flags, void* user) {
    auto* self = static_cast<PatternFiles*>(user);
    if (!IsResume(flags)) return 0;
    std::lock_guard<std::mutex> guard(self->lock_);
    self->resumeFiles_.erase(name);
    return 0;
}

int32_t PatternFiles::Stat(const char* name, int32_t flags, int64_t* size, void* user) {
    auto* self = static_cast<PatternFiles*>(user);
    if (!IsResume(flags)) {
        *size = SizeOf(name);
        // On failure *size has been set to -1 here, whereas a missing resume file leaves it
        // untouched.
        return *size > 0 ? 0 : -1;
    }
    std::lock_guard<std::mutex> guard(self->lock_);
    auto it = self->resumeFiles_.find(name);
    if (it == self->resumeFiles_.end()) return -1;
    *size = static_cast<int64_t>(it->second.size());
    return 0;
}

void* PatternFiles::Open(const char* name, int32_t flags, void* user) {
    auto* self = static_cast<PatternFiles*>(user);
    if (IsResume(flags)) {
        std::lock_guard<std::mutex> guard(self->lock_);
        auto it = self->resumeFiles_.find(name);
        if (it == self->resumeFiles_.end()) return nullptr;
        // Only this exact flag value empties the file; other resume modes keep its contents.
        // Opening never adds an entry, so Create has to come first.
        if (flags == ZELT_FILE_RESUME_WRITE) it->second.clear();
        return new OpenFile{true, name, 0, 0};
    }
    const int64_t size = SizeOf(name);
    return size > 0 ? new OpenFile{false, name, size, 0} : nullptr;
}

int32_t PatternFiles::Close(void* file, void*) {
    delete static_cast<OpenFile*>(file);
    return 0;
}

int32_t PatternFiles::Read(void* file, void* buffer, int32_t length, void* user) {
    auto* self = static_cast<PatternFiles*>(user);
    auto* f = static_cast<OpenFile*>(file);
    if (f->resume) {
        std::lock_guard<std::mutex> guard(self->lock_);
        // Looked up by name on every call instead of keeping a pointer in the handle, so a Delete
        // in between leaves an empty file and not a dangling reference.
        const std::vector<uint8_t>& bytes = self->resumeFiles_[f->name];
        const int64_t n =
            std::clamp<int64_t>(static_cast<int64_t>(bytes.size()) - f->position, 0, length);
        std::memcpy(buffer, bytes.data() + f->position, static_cast<size_t>(n));
        f->position += n;
        return static_cast<int32_t>(n);
    }
    // Shortens a read at the end of the file: size 100, position 90 and length 20 give 10 bytes,
    // and at the end 0.
    const int64_t n = std::clamp<int64_t>(f->size - f->position, 0, length);
    Fill(f->position, static_cast<uint8_t*>(buffer), static_cast<int32_t>(n));
    f->position += n;
    return static_cast<int32_t>(n);
}

int32_t PatternFiles::Write(void* file, const void* buffer, int32_t length, void* user) {
    auto* self = static_cast<PatternFiles*>(user);
    auto* f = static_cast<OpenFile*>(file);
    const auto* data = static_cast<const uint8_t*>(buffer);
    if (f->resume) {
        std::lock_guard<std::mutex> guard(self->lock_);
        std::vector<uint8_t>& bytes = self->resumeFiles_[f->name];
        // Grows but never shrinks. A write of 5 bytes at position 20 of a 10-byte file makes it 25
        // long, with bytes 10 to 19 zero.
        if (bytes.size() < static_cast<size_t>(f->position + length)) {
            bytes.resize(static_cast<size_t>(f->position + length));
        }
        std::memcpy(bytes.data() + f->position, data, static_cast<size_t>(length));
    } else {
        if (f->position + length > f->size) return -1;
        // A mismatch is only counted; Write still reports the full length, so the transfer carries
        // on.
        self->check(f->position, data, length);
    }
    f->position += length;
    return length;
}

int32_t PatternFiles::Seek(void* file, int64_t offset, int32_t, void*) {
    // The origin argument is ignored: offset always counts from the start of the file.
    static_cast<OpenFile*>(file)->position = offset;
    return 0;
}

int32_t PatternFiles::ReadAt(void* file, int64_t offset, void* buffer, int32_t length, void* user) {
    // This moves the handle's own position, so a later plain Read continues after this range.
    static_cast<OpenFile*>(file)->position = offset;
    return Read(file, buffer, length, user);
}

int32_t PatternFiles::WriteAt(void* file, int64_t offset, const void* buffer, int32_t length,
                              void* user) {
    static_cast<OpenFile*>(file)->position = offset;
    return Write(file, buffer, length, user);
}
