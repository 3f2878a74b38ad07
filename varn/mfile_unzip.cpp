// Unpacking a verified merged stream into its member files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "member_file.h"
#include "mfile.h"
#include "mfile_format.h"

namespace {

std::atomic<bool> g_stop{false};
// Stops so far: an unpacking ends at a stop made after it began, even when an init lets
// new ones run meanwhile (a new session's, while a stuck one of the last is still inside).
std::atomic<unsigned> g_stops{0};

bool StoppedSince(unsigned stops) {
    return g_stop.load() || g_stops.load() != stops;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and answers whether the close succeeded.
    bool Close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool ReadFully(int fd, uint8_t* out, size_t length, uint64_t offset) {
    while (length > 0) {
        ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool WriteFully(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads the header from the start of the file, in growing steps.
int ReadHeader(int fd, uint64_t fileSize, std::vector<varn::MergedMember>* members,
               size_t* headerLength) {
    std::vector<uint8_t> buffer;
    size_t step = 64 * 1024;
    for (;;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size() + step, fileSize));
        if (want > varn::kMergedMaxHeader + 64 * 1024) return MFILE_UNZIP_MALFORMED;
        size_t have = buffer.size();
        buffer.resize(want);
        if (want > have && !ReadFully(fd, buffer.data() + have, want - have, have))
            return MFILE_UNZIP_OPEN_FAILED;
        switch (varn::DecodeMergedHeader(buffer.data(), buffer.size(), members, headerLength)) {
            case varn::DecodeResult::Ok:
                return MFILE_UNZIP_OK;
            case varn::DecodeResult::Malformed:
                return MFILE_UNZIP_MALFORMED;
            case varn::DecodeResult::NeedMore:
                if (want == fileSize) return MFILE_UNZIP_MALFORMED;
                step *= 2;
        }
    }
}

// One buffer serves every member of an unpacking: sized to the largest member, at most a
// chunk, and never zero-filled (each use reads before it writes).
class CopyBuffer {
public:
    explicit CopyBuffer(const std::vector<varn::MergedMember>& members) {
        uint64_t largest = 0;
        for (const auto& m : members) largest = std::max(largest, m.size);
        size_ = static_cast<size_t>(std::min<uint64_t>(largest, kChunk));
        if (size_ > 0) bytes_.reset(new uint8_t[size_]);
    }
    uint8_t* data() { return bytes_.get(); }
    size_t size() const { return size_; }

private:
    static constexpr uint64_t kChunk = 256 * 1024;
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0;
};

int WriteMember(int source, uint64_t offset, const varn::MergedMember& member,
                const std::string& root, MfileFreeName free_name, unsigned stops, CopyBuffer* chunk,
                varn::MemberFiles* made) {
    if (StoppedSince(stops)) return MFILE_UNZIP_STOPPED;
    // Permission bits only: no set-id or sticky bits from the peer.
    mode_t mode = static_cast<mode_t>(member.mode & 0777);
    Fd out(made->Create(root, member.path, mode ? mode : 0644, free_name, nullptr));
    if (out.get() < 0) return errno == EEXIST ? MFILE_UNZIP_NAME_TAKEN : MFILE_UNZIP_WRITE_FAILED;
    // The recorded bits, whatever the process umask.
    if (mode && ::fchmod(out.get(), mode) != 0) return MFILE_UNZIP_WRITE_FAILED;
    uint64_t left = member.size;
    while (left > 0) {
        if (StoppedSince(stops)) return MFILE_UNZIP_STOPPED;
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk->size()));
        if (!ReadFully(source, chunk->data(), n, offset)) return MFILE_UNZIP_OPEN_FAILED;
        if (!WriteFully(out.get(), chunk->data(), n)) return MFILE_UNZIP_WRITE_FAILED;
        offset += n;
        left -= n;
    }
    return out.Close() ? MFILE_UNZIP_OK : MFILE_UNZIP_WRITE_FAILED;
}

}  // namespace

int mfile_unzip_init(void) {
    g_stop.store(false);
    return 0;
}

void mfile_unzip_stop(void) {
    g_stop.store(true);
    g_stops.fetch_add(1);
}

int mfile_unzip(const char* path, uint64_t size, const char* folder, MfileFreeName free_name) {
    if (!path) return MFILE_UNZIP_OPEN_FAILED;
    // Never through a link, never waiting on a FIFO.
    Fd source(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (source.get() < 0) return MFILE_UNZIP_OPEN_FAILED;
    return mfile_unzip_fd(source.get(), path, size, folder, free_name);
}

int mfile_unzip_fd(int fd, const char* path, uint64_t size, const char* folder,
                   MfileFreeName free_name) {
    if (fd < 0 || !path || !folder || !*folder) return MFILE_UNZIP_OPEN_FAILED;
    const unsigned stops = g_stops.load();
    if (StoppedSince(stops)) return MFILE_UNZIP_STOPPED;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return MFILE_UNZIP_OPEN_FAILED;
    if (static_cast<uint64_t>(st.st_size) != size) return MFILE_UNZIP_MALFORMED;

    std::vector<varn::MergedMember> members;
    size_t headerLength = 0;
    int rc = ReadHeader(fd, size, &members, &headerLength);
    if (rc != MFILE_UNZIP_OK) return rc;
    // The members' bytes must fill the rest of the file exactly.
    uint64_t data = 0;
    for (const auto& m : members) {
        if (m.size > size - headerLength - data) return MFILE_UNZIP_MALFORMED;
        data += m.size;
    }
    if (headerLength + data != size) return MFILE_UNZIP_MALFORMED;

    std::string root(folder);
    if (root.back() != '/') root += '/';
    uint64_t offset = headerLength;
    varn::MemberFiles made(path);
    if (!made.Begin()) return MFILE_UNZIP_WRITE_FAILED;
    CopyBuffer chunk(members);
    for (const auto& m : members) {
        rc = WriteMember(fd, offset, m, root, free_name, stops, &chunk, &made);
        if (rc != MFILE_UNZIP_OK) {
            // Nothing of an unpacking that did not finish stays: the next one starts over.
            made.Undo();
            return rc;
        }
        offset += m.size;
    }
    made.Keep();
    return MFILE_UNZIP_OK;
}
