/*
 * Hashes a stored file with OpenSSL, reading it in chunks and returning hex text. Each failure
 * gives an empty string, so callers need just one test.
 */
#include "StoredDigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "HexText.h"

namespace devserver {

namespace {

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Closes the file on every return path of StoredDigest; a failed open leaves -1, which is not
// closed.
struct Descriptor {
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    int fd;
};

const EVP_MD* Algorithm(int method) {
    switch (method) {
        case kDigestMd5:
            return EVP_md5();
        case kDigestSha1:
            return EVP_sha1();
        default:
            return nullptr;
    }
}

}  // namespace

std::string StoredDigest(const std::string& path, int method) {
    const EVP_MD* algorithm = Algorithm(method);
    if (!algorithm) return std::string();
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (file.fd < 0 || !context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1)
        return std::string();
    // Chunks of 1 MiB keep memory use the same for any file size.
    std::vector<unsigned char> chunk(1 << 20);
    for (;;) {
        const ssize_t n = read(file.fd, chunk.data(), chunk.size());
        if (n < 0) return std::string();
        if (n == 0) break;
        if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<size_t>(n)) != 1)
            return std::string();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Sets `length` to the algorithm's digest size, 16 bytes for MD5 or 20 for SHA-1, so only that
    // part of the buffer is turned into text.
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::string();
    return HexText(digest, length);
}

}  // namespace devserver
