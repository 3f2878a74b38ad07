#include "compat/file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "compat/CryptoState.h"
#include "compat/TextCopy.h"

namespace {

// Below the size (128 KiB) from which the C library maps memory itself: a chunk it mapped and
// freed would raise that size for the whole process, and the verifying threads' heaps would
// then keep their buffers. The digest runs no slower on pieces this size.
constexpr size_t kDigestBlock = 64 << 10;

// src cut to what a path buffer holds.
std::string PathText(const char* src) {
    return std::string(src, strnlen(src, kPathBufferSize - 1));
}

std::string Formatted(const char* src) {
    std::string path = PathText(src);
    if (!path.empty() && path.back() == '/') path.pop_back();
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return path;
}

// Writes transform(src) into out; the shared frame of the path-text functions.
template <typename Transform>
int WritePath(const char* src, char* out, size_t length, Transform transform) {
    if (!src || !out || length == 0) return -1;
    Norix::CopyText(out, length, transform(src));
    return 0;
}

int DescriptorDigest(int fd, const EVP_MD* type, char* out, size_t length) {
    if (out && length > 0) std::memset(out, 0, length);
    if (fd < 0 || !out || length == 0) return -1;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), type, nullptr) != 1) return -1;

    std::unique_ptr<unsigned char[]> block(new unsigned char[kDigestBlock]);
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(fd, block.get(), kDigestBlock, at);
        if (n < 0 && errno == EINTR) continue;
        // A read error part-way would give the digest of a shorter content.
        if (n < 0) return -1;
        if (n == 0) break;
        if (EVP_DigestUpdate(context.get(), block.get(), static_cast<size_t>(n)) != 1) return -1;
        at += n;
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return -1;
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 0x0f];
    }
    Norix::CopyText(out, length, text);
    return 0;
}

int FileDigest(const char* path, const EVP_MD* type, char* out, size_t length) {
    if (out && length > 0) std::memset(out, 0, length);
    if (!path) return -1;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int rc = DescriptorDigest(fd, type, out, length);
    close(fd);
    return rc;
}

// Any directory entry takes the name, a dangling link included.
bool NameTaken(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

int path_format(const char* src, char* out, size_t length) {
    return WritePath(src, out, length, Formatted);
}

int path_addPrefix(const char* src, char* out, size_t length) {
    return WritePath(src, out, length, [](const char* s) {
        std::string path = PathText(s);
        return path.empty() || path.front() != '/' ? "/" + path : path;
    });
}

int path_addSuffix(const char* src, char* out, size_t length) {
    return WritePath(src, out, length, [](const char* s) {
        std::string path = PathText(s);
        return path.empty() || path.back() != '/' ? path + "/" : path;
    });
}

int path_removePrefix(const char* src, char* out, size_t length) {
    return WritePath(src, out, length, [](const char* s) {
        std::string path = PathText(s);
        return !path.empty() && path.front() == '/' ? path.substr(1) : path;
    });
}

int path_removeSuffix(const char* src, char* out, size_t length) {
    return WritePath(src, out, length, [](const char* s) {
        std::string path = PathText(s);
        if (!path.empty() && path.back() == '/') path.pop_back();
        return path;
    });
}

int file_path(const char* src, char* out, size_t length) {
    return WritePath(src, out, length, [](const char* s) {
        std::string path = Formatted(s);
        size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(0, slash + 1);
    });
}

int file_name(const char* src, char* out, size_t length) {
    return WritePath(src, out, length, [](const char* s) {
        std::string path = Formatted(s);
        size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    });
}

int isdir(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int folder_access(const char* path) {
    return file_access(path);
}

int folder_touch(const char* path, int mode) {
    if (!path) return -1;
    std::string folders = path;
    if (folders.empty() || folders.back() != '/') folders += '/';
    // A cut path would make other folders than the ones asked for.
    if (folders.size() > kPathBufferSize - 1) return -1;
    for (size_t slash = folders.find('/'); slash != std::string::npos;
         slash = folders.find('/', slash + 1)) {
        std::string folder = folders.substr(0, slash + 1);
        if (access(folder.c_str(), F_OK) == 0) continue;
        if (mkdir(folder.c_str(), static_cast<mode_t>(mode & 0xffff)) != 0 && errno != EEXIST) {
            return -1;
        }
    }
    return 0;
}

int file_rename(const char* from, const char* to) {
    return from && to ? std::rename(from, to) : -1;
}

int file_remove(const char* path) {
    return path ? std::remove(path) : -1;
}

FILE* file_open(const char* path, const char* mode) {
    return path && mode ? std::fopen(path, mode) : nullptr;
}

int file_access(const char* path) {
    return path && access(path, F_OK) == 0 ? 0 : -1;
}

int file_touch(const char* path, int mode) {
    if (!path) return -1;
    if (access(path, F_OK) == 0) return 0;
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode & 07777));
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

int file_mode(const char* path, int* out) {
    struct stat st;
    if (!path || !out || stat(path, &st) != 0) return -1;
    *out = static_cast<int>(st.st_mode);
    return 0;
}

int file_size(const char* path, uint64_t* out) {
    if (!out) return -1;
    *out = 0;
    struct stat st;
    if (!path || stat(path, &st) != 0) return -1;
    *out = static_cast<uint64_t>(st.st_size);
    return 0;
}

int file_lasttime_write(const char* path, time_t* out) {
    struct stat st;
    if (!path || !out || stat(path, &st) != 0) return -1;
    *out = st.st_mtime;
    return 0;
}

int file_md5(const char* path, char* out, size_t length) {
    return FileDigest(path, Norix::Md5Digest(), out, length);
}

int file_sha1(const char* path, char* out, size_t length) {
    return FileDigest(path, Norix::Sha1Digest(), out, length);
}

int fd_md5(int fd, char* out, size_t length) {
    return DescriptorDigest(fd, Norix::Md5Digest(), out, length);
}

int fd_sha1(int fd, char* out, size_t length) {
    return DescriptorDigest(fd, Norix::Sha1Digest(), out, length);
}

namespace {

// The n-th name tried for whole: whole itself for 0, else "(n)" put before the extension of
// its last component ("r.pdf" gives "r(1).pdf"; a name's leading "." starts no extension).
std::string NthName(const std::string& whole, int n) {
    if (n == 0) return whole;
    size_t nameStart = whole.rfind('/');
    nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
    const size_t dot = whole.rfind('.');
    const size_t extension = dot != std::string::npos && dot > nameStart ? dot : whole.size();
    return whole.substr(0, extension) + "(" + std::to_string(n) + ")" + whole.substr(extension);
}

// Offers path, then its "(n)" names from 1, to take until it answers 0 or more (done: that
// answer, with the name in out) or -1 with an errno other than EEXIST (failed). -1 with out
// all zero also when a name does not fit in out or a path buffer: a name cut to fit would
// name another file, which may well exist.
template <typename Take>
int FirstFreeName(const char* path, char* out, size_t length, Take take) {
    if (out && length > 0) std::memset(out, 0, length);
    if (!path || !out || length == 0) {
        errno = EINVAL;
        return -1;
    }
    const size_t limit = (length < kPathBufferSize ? length : kPathBufferSize) - 1;
    const std::string whole = path;
    for (int n = 0; n < INT_MAX; ++n) {
        const std::string candidate = NthName(whole, n);
        if (candidate.size() > limit) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int taken = take(candidate);
        if (taken >= 0) {
            Norix::CopyText(out, length, candidate);
            return taken;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

int file_uniqueName(const char* path, char* out, size_t length) {
    return FirstFreeName(path, out, length,
                         [](const std::string& candidate) {
                             if (!NameTaken(candidate)) return 0;
                             errno = EEXIST;
                             return -1;
                         }) == 0
               ? 0
               : -1;
}

int file_createUnique(const char* path, int mode, char* out, size_t length) {
    return FirstFreeName(path, out, length, [mode](const std::string& candidate) {
        return open(candidate.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    static_cast<mode_t>(mode & 07777));
    });
}

int file_moveFree(const char* from, const char* to) {
    if (!from || !to) {
        errno = EINVAL;
        return -1;
    }
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // A file system without such a rename: a link refuses a taken name alike.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    if (link(from, to) != 0) return -1;
    unlink(from);
    return 0;
}

int file_moveUnique(const char* from, const char* to, char* out, size_t length) {
    if (!from) {
        errno = EINVAL;
        return -1;
    }
    return FirstFreeName(to, out, length, [from](const std::string& candidate) {
        return file_moveFree(from, candidate.c_str());
    });
}
