#include "mfile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include "file_identity.h"
#include "mfile_format.h"

namespace {

std::string FixedText(const char* text, size_t width) {
    return std::string(text, strnlen(text, width));
}

// Where a send stream's bytes come from: the header, then each member's bytes from
// starts[i] on. Built from an entry array once; immutable, so streams share it.
struct MemberIndex {
    std::string header;
    std::vector<uint64_t> starts;  // stream offset of each member's first byte
    uint64_t total = 0;
};

// The index of an entry array; null for entries the format cannot carry. The header is
// encoded straight from the entries into a string of its final size, with no copy of the
// members' paths beside it.
std::shared_ptr<const MemberIndex> BuildIndex(const MergedFileEntry* entries, int count) {
    if (count < 0 || (count > 0 && !entries)) return nullptr;
    size_t pathBytes = 0;
    for (int i = 0; i < count; ++i) {
        if (entries[i].size < 0 || !entries[i].file_path) return nullptr;
        pathBytes += std::strlen(entries[i].file_path);
    }
    const size_t members = static_cast<size_t>(count);
    auto index = std::make_shared<MemberIndex>();
    if (!varn::BeginMergedHeader(members, &index->header)) return nullptr;
    index->header.reserve(varn::MergedHeaderSize(members, pathBytes));
    for (int i = 0; i < count; ++i) {
        if (!varn::AppendMergedMember(entries[i].file_path, static_cast<uint64_t>(entries[i].size),
                                      static_cast<uint32_t>(entries[i].mode), &index->header)) {
            return nullptr;
        }
    }
    index->starts.reserve(members);
    index->total = index->header.size();
    for (int i = 0; i < count; ++i) {
        index->starts.push_back(index->total);
        index->total += static_cast<uint64_t>(entries[i].size);
    }
    return index;
}

// The indexes of shared entry arrays (mfile_share), by array.
struct SharedIndexes {
    std::mutex lock;
    std::unordered_map<const MergedFileEntry*, std::pair<int, std::shared_ptr<const MemberIndex>>>
        byArray;
};

SharedIndexes& Shared() {
    static SharedIndexes* shared = new SharedIndexes;  // outlives every stream
    return *shared;
}

// The shared index of the array, else one of its own.
std::shared_ptr<const MemberIndex> IndexOf(const MergedFileEntry* entries, int count) {
    {
        SharedIndexes& shared = Shared();
        std::lock_guard<std::mutex> guard(shared.lock);
        auto found = shared.byArray.find(entries);
        if (found != shared.byArray.end() && found->second.first == count)
            return found->second.second;
    }
    return BuildIndex(entries, count);
}

}  // namespace

void varn::SetEntryIdentity(MergedFileEntry& entry, const FileIdentity& identity) {
    entry.identified = identity.known ? 1 : 0;
    entry.device = identity.device;
    entry.inode = identity.inode;
    entry.size = static_cast<int64_t>(identity.size);
    entry.mtime_ns = identity.mtime_ns;
    entry.ctime_ns = identity.ctime_ns;
}

varn::FileIdentity varn::EntryIdentity(const MergedFileEntry& entry) {
    FileIdentity identity;
    identity.known = entry.identified == 1;
    identity.device = entry.device;
    identity.inode = entry.inode;
    identity.size = static_cast<uint64_t>(entry.size);
    identity.mtime_ns = entry.mtime_ns;
    identity.ctime_ns = entry.ctime_ns;
    return identity;
}

struct MFILE {
    int32_t kind = MFILE_KIND_SEND;
    // Receive: the temporary file itself. Send: the file of member openIndex.
    FILE* file = nullptr;
    // Send: the caller's entries (kept until mfclose) and their index.
    const MergedFileEntry* entries = nullptr;
    std::shared_ptr<const MemberIndex> index;
    uint64_t position = 0;
    int openIndex = -1;   // member whose file is open in `file`
    bool failed = false;  // a member was not its recorded file: nothing more is read
};

namespace {

void CloseMember(MFILE* s) {
    if (s->file) std::fclose(s->file);
    s->file = nullptr;
    s->openIndex = -1;
}

// The member's file, only while its path names the recorded file: no link is followed and
// a FIFO or device in its place is never waited on.
bool OpenMember(MFILE* s, int index) {
    CloseMember(s);
    const MergedFileEntry& entry = s->entries[index];
    if (!entry.file_abs) return false;
    const int fd = varn::OpenSameFile(entry.file_abs, varn::EntryIdentity(entry));
    if (fd < 0) return false;
    s->file = fdopen(fd, "rb");
    if (!s->file) {
        close(fd);
        return false;
    }
    s->openIndex = index;
    return true;
}

// The member whose bytes hold a stream offset past the header: the open member or the one
// after it for a stream read in order, else found by halving. An empty member holds none.
int MemberAt(const MFILE* s, uint64_t offset) {
    const std::vector<uint64_t>& starts = s->index->starts;
    const auto holds = [&](int i) {
        const uint64_t end =
            static_cast<size_t>(i) + 1 < starts.size() ? starts[i + 1] : s->index->total;
        return starts[i] <= offset && offset < end;
    };
    for (int i : {s->openIndex, s->openIndex + 1}) {
        if (i >= 0 && static_cast<size_t>(i) < starts.size() && holds(i)) return i;
    }
    return static_cast<int>(std::upper_bound(starts.begin(), starts.end(), offset) -
                            starts.begin()) -
           1;
}

// Reads up to length bytes of the send stream at its position. A member that is not its
// recorded file, or ends before its recorded size, fails the stream: the read stops before
// its bytes.
size_t ReadSend(MFILE* s, uint8_t* out, size_t length) {
    const std::string& header = s->index->header;
    size_t done = 0;
    while (!s->failed && done < length && s->position < s->index->total) {
        if (s->position < header.size()) {
            size_t n = std::min<uint64_t>(length - done, header.size() - s->position);
            std::memcpy(out + done, header.data() + s->position, n);
            done += n;
            s->position += n;
            continue;
        }
        const int index = MemberAt(s, s->position);
        const uint64_t offset = s->position - s->index->starts[index];
        const uint64_t size = static_cast<uint64_t>(s->entries[index].size);
        if (s->openIndex != index && !OpenMember(s, index)) {
            s->failed = true;
            break;
        }
        if (fseeko(s->file, static_cast<off_t>(offset), SEEK_SET) != 0) {
            s->failed = true;
            break;
        }
        size_t want = std::min<uint64_t>(length - done, size - offset);
        size_t got = std::fread(out + done, 1, want, s->file);
        done += got;
        s->position += got;
        if (got < want) {
            s->failed = true;
            break;
        }
    }
    return done;
}

MFILE* OpenSend(const MergedFileDesc* desc) {
    std::shared_ptr<const MemberIndex> index = IndexOf(desc->entries, desc->count);
    if (!index) return nullptr;
    auto* s = new (std::nothrow) MFILE;
    if (!s) return nullptr;
    s->entries = desc->entries;
    s->index = std::move(index);
    return s;
}

MFILE* OpenReceive(const MergedFileDesc* desc) {
    std::string name = FixedText(desc->name, sizeof desc->name);
    if (name.empty()) return nullptr;
    // The temporary file the kit made: never a link or a FIFO put at its name.
    FILE* file = varn::OpenRegularForUpdate(name.c_str());
    if (!file) return nullptr;
    auto* s = new (std::nothrow) MFILE;
    if (!s) {
        std::fclose(file);
        return nullptr;
    }
    s->kind = MFILE_KIND_RECEIVE;
    s->file = file;
    return s;
}

}  // namespace

MFILE* mfopen(const MergedFileDesc* desc, const char* mode) {
    if (!desc || !mode) return nullptr;
    if (desc->kind == MFILE_KIND_SEND && std::strcmp(mode, "rb") == 0) return OpenSend(desc);
    if (desc->kind == MFILE_KIND_RECEIVE && std::strcmp(mode, "rb+") == 0) return OpenReceive(desc);
    return nullptr;
}

size_t mfread(void* buffer, size_t size, size_t count, MFILE* stream) {
    if (!stream || !buffer || size == 0 || count > SIZE_MAX / size) return 0;
    if (stream->kind == MFILE_KIND_RECEIVE) return std::fread(buffer, size, count, stream->file);
    return ReadSend(stream, static_cast<uint8_t*>(buffer), size * count) / size;
}

size_t mfwrite(const void* buffer, size_t size, size_t count, MFILE* stream) {
    // A sending stream is read-only.
    if (!stream || !buffer || stream->kind != MFILE_KIND_RECEIVE) return 0;
    return std::fwrite(buffer, size, count, stream->file);
}

int mferror(MFILE* stream) {
    if (!stream) return 1;
    if (stream->kind == MFILE_KIND_RECEIVE) return std::ferror(stream->file);
    return stream->failed ? 1 : 0;
}

int mfseek(MFILE* stream, int64_t offset, int origin) {
    if (!stream || origin != 0 || offset < 0) return -1;
    if (stream->kind == MFILE_KIND_RECEIVE)
        return fseeko(stream->file, static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : -1;
    if (static_cast<uint64_t>(offset) > stream->index->total) return -1;
    stream->position = static_cast<uint64_t>(offset);
    return 0;
}

int mfclose(MFILE* stream) {
    if (!stream) return -1;
    int rc = 0;
    if (stream->file && std::fclose(stream->file) != 0) rc = -1;
    delete stream;
    return rc;
}

int64_t mfile_get_size(const MergedFileEntry* entries, int count) {
    const std::shared_ptr<const MemberIndex> index = IndexOf(entries, count);
    return index ? static_cast<int64_t>(index->total) : -1;
}

int mfile_share(const MergedFileEntry* entries, int count) {
    std::shared_ptr<const MemberIndex> index = BuildIndex(entries, count);
    if (!index || !entries) return -1;
    SharedIndexes& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    auto& kept = shared.byArray[entries];
    kept = {count, std::move(index)};
    return 0;
}

void mfile_unshare(const MergedFileEntry* entries) {
    SharedIndexes& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.byArray.erase(entries);
}
