/*
 * Free functions map the zelt file interface onto POSIX calls, and callbacks() hands them out in
 * one table with the FolderFiles object as user value. Open makes an OpenFile that later calls get
 * back as an opaque pointer until Close deletes it. Both write paths ask WriteFails first and tell
 * Wrote afterwards, so sequential and positioned writes share one failure rule, byte count and
 * hook.
 */
#include "folder_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace nrx_test {

namespace {

struct OpenFile {
    int fd;
    bool data;  // the transfer's data, not its resume file
};

FolderFiles* Self(void* user) {
    return static_cast<FolderFiles*>(user);
}

// Compares the whole value, not single bits: a value other than the two write modes opens
// read-only.
int OpenFlags(int32_t flags) {
    switch (flags) {
        case ZELT_FILE_DATA_WRITE:
            return O_RDWR | O_CREAT;
        case ZELT_FILE_RESUME_WRITE:
            return O_WRONLY | O_CREAT | O_TRUNC;
        default:
            return O_RDONLY;
    }
}

int32_t Create(const char* name, int64_t, int32_t, void* user) {
    // Without O_TRUNC an existing file keeps its bytes and the call still succeeds.
    int fd = ::open(Self(user)->path(name).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return -1;
    ::close(fd);
    return 0;
}

int32_t Delete(const char* name, int32_t, void* user) {
    return ::unlink(Self(user)->path(name).c_str());
}

int32_t Stat(const char* name, int32_t, int64_t* size, void* user) {
    struct stat st;
    if (::stat(Self(user)->path(name).c_str(), &st) != 0) return -1;
    *size = st.st_size;
    return 0;
}

void* Open(const char* name, int32_t flags, void* user) {
    int fd = ::open(Self(user)->path(name).c_str(), OpenFlags(flags), 0644);
    if (fd < 0) return nullptr;
    return new OpenFile{fd, (flags & ZELT_FILE_RESUME) == 0};
}

int32_t Close(void* file, void*) {
    auto* f = static_cast<OpenFile*>(file);
    int rc = ::close(f->fd);
    delete f;
    return rc;
}

int32_t Read(void* file, void* buffer, int32_t length, void*) {
    return static_cast<int32_t>(::read(static_cast<OpenFile*>(file)->fd, buffer, length));
}

// Callers pass the offset of the block's last byte, so a block that merely reaches into the
// failing range is refused whole, before anything is written. With failWritesFrom at 100, ten
// bytes at 90 end at 99 and pass; at 91 they end at 100 and fail.
bool WriteFails(FolderFiles* self, const OpenFile* f, int64_t offset) {
    const int64_t from = self->failWritesFrom.load();
    return f->data && from >= 0 && offset >= from;
}

// Takes the count the system accepted, so a short write is reported with its real length. The
// total grows before the hook runs.
void Wrote(FolderFiles* self, const OpenFile* f, int64_t offset, int32_t n) {
    if (!f->data || n <= 0) return;
    self->bytesWritten += n;
    if (self->onWrite) self->onWrite(offset, n);
}

int32_t Write(void* file, const void* buffer, int32_t length, void* user) {
    auto* f = static_cast<OpenFile*>(file);
    const int64_t offset = ::lseek(f->fd, 0, SEEK_CUR);
    if (WriteFails(Self(user), f, offset + length - 1)) return -1;
    int32_t n = static_cast<int32_t>(::write(f->fd, buffer, length));
    Wrote(Self(user), f, offset, n);
    return n;
}

int32_t Seek(void* file, int64_t offset, int32_t origin, void*) {
    // lseek returns the new position, which may not fit in 32 bits, so it is reduced to success or
    // failure.
    return ::lseek(static_cast<OpenFile*>(file)->fd, offset, origin) < 0 ? -1 : 0;
}

int32_t ReadAt(void* file, int64_t offset, void* buffer, int32_t length, void*) {
    auto* f = static_cast<OpenFile*>(file);
    int32_t n = static_cast<int32_t>(::pread(f->fd, buffer, length, offset));
    // pread leaves the file position alone; moving it past the block lets a following Read
    // continue there.
    if (n > 0) ::lseek(f->fd, offset + n, SEEK_SET);
    return n;
}

int32_t WriteAt(void* file, int64_t offset, const void* buffer, int32_t length, void* user) {
    auto* f = static_cast<OpenFile*>(file);
    if (WriteFails(Self(user), f, offset + length - 1)) return -1;
    int32_t n = static_cast<int32_t>(::pwrite(f->fd, buffer, length, offset));
    if (n > 0) ::lseek(f->fd, offset + n, SEEK_SET);
    Wrote(Self(user), f, offset, n);
    return n;
}

}  // namespace

FolderFiles::FolderFiles(std::string folder) : folder_(std::move(folder)) {}

ZeltIOCallbacks FolderFiles::callbacks() {
    // Filled by position, so the order must match the members of ZeltIOCallbacks.
    return ZeltIOCallbacks{Create, Delete, Stat,   Open,    Close, Read,
                           Write,  Seek,   ReadAt, WriteAt, this};
}

bool FolderFiles::exists(const std::string& name) const {
    struct stat st;
    return ::stat(path(name).c_str(), &st) == 0;
}

// A file that cannot be opened reads as empty; exists() tells the two apart.
std::vector<uint8_t> FolderFiles::read(const std::string& name) const {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path(name).c_str(), "rb");
    if (!f) return bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

void FolderFiles::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    FILE* f = std::fopen(path(name).c_str(), "wb");
    if (!f) std::abort();
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::string MakeTempFolder(const std::string& base, const char* tag) {
    std::string pattern = base + (base.empty() || base.back() != '/' ? "/" : "") + tag + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp replaces the X's in place and needs a writable, zero-terminated string.
    buffer.push_back(0);
    if (!mkdtemp(buffer.data())) std::abort();
    return buffer.data();
}

std::vector<uint8_t> RandomBytes(size_t size, uint64_t seed) {
    // The C++ standard fixes this generator's sequence, so a seed gives the same bytes on every
    // platform.
    std::mt19937_64 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

}  // namespace nrx_test
