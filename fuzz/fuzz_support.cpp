#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "blocks/bitmap.h"

void FuzzCheckFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", condition, file, line);
    std::abort();
}

void QuietProtocolLog() {
    static FILE* sink = std::fopen("/dev/null", "w");
    zelt_setLogFile(sink);
    zelt_setLogLevel(4);
}

void CheckListShape(const BitmapList* list) {
    if (!list->bits) return;
    FUZZ_CHECK(list->blockSize > 0 && list->fileSize > 0);
    FUZZ_CHECK(list->offset >= 0 && list->offset < list->fileSize);
    FUZZ_CHECK(list->firstBlock == list->offset / list->blockSize);
    FUZZ_CHECK(list->totalBits == (list->fileSize - list->offset - 1) / list->blockSize + 1);
    FUZZ_CHECK(list->bitmapBytes == (static_cast<uint64_t>(list->totalBits) + 7) / 8);
    FUZZ_CHECK(list->posFirst >= 0 && list->posFirst <= list->posEnd);
    FUZZ_CHECK(static_cast<uint32_t>(list->posEnd) <= list->bitmapBytes);
    FUZZ_CHECK(list->bitsCount <= list->totalBits);
}

void CheckScheduler(BitmapList* list, int steps, uint32_t* clock, uint32_t stepMs) {
    if (!list->bits) return;
    for (int i = 0; i < steps; ++i) {
        *clock += stepMs;
        if (i % 2 == 1) BitmapListNoteReportAt(list, *clock);  // reports now and then
        const int64_t block = BitmapListNextBlockAt(list, *clock);
        if (block < 0) {  // nothing due now
            FUZZ_CHECK(block == -1);
            CheckListShape(list);
            continue;
        }
        FUZZ_CHECK(block >= list->firstBlock &&
                   block < static_cast<int64_t>(list->firstBlock) + list->totalBits);
        FUZZ_CHECK(block * list->blockSize < list->fileSize);
        CheckListShape(list);
    }
}

// One open file: its name and a read/write position.
struct MemoryFiles::Open {
    MemoryFiles* owner;
    std::string name;
    size_t position;
};

namespace {

MemoryFiles* Owner(void* user) {
    return static_cast<MemoryFiles*>(user);
}

}  // namespace

MemoryFiles::MemoryFiles() {
    table_ = {};
    table_.user = this;
    table_.create = [](const char* name, int64_t, int32_t, void* user) -> int32_t {
        Owner(user)->files_.emplace(name, std::string());
        return 0;
    };
    table_.del = [](const char* name, int32_t, void* user) -> int32_t {
        return Owner(user)->files_.erase(name) ? 0 : -1;
    };
    table_.stat = [](const char* name, int32_t, int64_t* size, void* user) -> int32_t {
        auto it = Owner(user)->files_.find(name);
        if (it == Owner(user)->files_.end()) return -1;
        *size = static_cast<int64_t>(it->second.size());
        return 0;
    };
    table_.open = [](const char* name, int32_t flags, void* user) -> void* {
        auto& files = Owner(user)->files_;
        // The write flag's low bit asks for a fresh file, as a writer opening for writing.
        if (flags & 1) {
            files[name].clear();
        } else if (!files.count(name)) {
            return nullptr;
        }
        return new Open{Owner(user), name, 0};
    };
    table_.close = [](void* file, void*) -> int32_t {
        delete static_cast<Open*>(file);
        return 0;
    };
    table_.read = [](void* file, void* buffer, int32_t length, void*) -> int32_t {
        auto* open = static_cast<Open*>(file);
        const std::string& bytes = open->owner->files_[open->name];
        const size_t n = std::min(static_cast<size_t>(length), bytes.size() - open->position);
        std::memcpy(buffer, bytes.data() + open->position, n);
        open->position += n;
        return static_cast<int32_t>(n);
    };
    table_.write = [](void* file, const void* buffer, int32_t length, void*) -> int32_t {
        auto* open = static_cast<Open*>(file);
        std::string& bytes = open->owner->files_[open->name];
        bytes.resize(std::max(bytes.size(), open->position + length));
        std::memcpy(&bytes[open->position], buffer, static_cast<size_t>(length));
        open->position += static_cast<size_t>(length);
        return length;
    };
}

ScratchFolder& ScratchFolder::Get() {
    static ScratchFolder folder;
    return folder;
}

ScratchFolder::ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nrx-fuzz.XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = pattern;
}

void ScratchFolder::Clear() {
    // Depth first and physical: links are removed, never followed.
    nftw(
        path_.c_str(),
        [](const char* entry, const struct stat*, int, struct FTW* at) {
            if (at->level > 0) ::remove(entry);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

namespace {

std::vector<ScratchFolder::Entry>* g_listing;
size_t g_rootLength;
uint64_t g_bytes;

}  // namespace

std::vector<ScratchFolder::Entry> ScratchFolder::List() const {
    std::vector<Entry> entries;
    g_listing = &entries;
    g_rootLength = path_.size() + 1;
    nftw(
        path_.c_str(),
        [](const char* entry, const struct stat* st, int type, struct FTW* at) {
            if (at->level == 0) return 0;
            char mark = '?';
            if (type == FTW_SL || type == FTW_SLN || S_ISLNK(st->st_mode)) {
                mark = 'l';
            } else if (type == FTW_D || type == FTW_DP) {
                mark = 'd';
            } else if (type == FTW_F && S_ISREG(st->st_mode)) {
                mark = 'f';
            }
            g_listing->push_back({std::string(entry + g_rootLength), mark});
            return 0;
        },
        16, FTW_PHYS);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return entries;
}

uint64_t ScratchFolder::FileBytes() const {
    g_bytes = 0;
    nftw(
        path_.c_str(),
        [](const char*, const struct stat* st, int type, struct FTW*) {
            if (type == FTW_F && S_ISREG(st->st_mode))
                g_bytes += static_cast<uint64_t>(st->st_size);
            return 0;
        },
        16, FTW_PHYS);
    return g_bytes;
}

bool ScratchFolder::Put(const std::string& name, const uint8_t* data, size_t size) const {
    const std::string file = path_ + "/" + name;
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, out) == size;
    return std::fclose(out) == 0 && written;
}

bool FrameReader::Next(const uint8_t** frame, size_t* length) {
    if (size_ == 0) return false;
    if (size_ < 2) {
        *frame = data_;
        *length = size_;
        size_ = 0;
        return true;
    }
    const size_t want = static_cast<size_t>(data_[0]) << 8 | data_[1];
    const size_t n = std::min(want, size_ - 2);
    *frame = data_ + 2;
    *length = n;
    data_ += 2 + n;
    size_ -= 2 + n;
    return true;
}

void AppendFrame(std::string* out, const uint8_t* data, size_t length) {
    out->push_back(static_cast<char>(length >> 8));
    out->push_back(static_cast<char>(length & 0xFF));
    out->append(reinterpret_cast<const char*>(data), length);
}
