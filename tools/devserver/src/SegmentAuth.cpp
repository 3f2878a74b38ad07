#include "SegmentAuth.h"

#include <openssl/sha.h>

namespace devserver {

std::string Sha1Hex(const std::string& text) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * SHA_DIGEST_LENGTH);
    for (unsigned char byte : digest) {
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 0x0f]);
    }
    return hex;
}

std::string SegmentAuthValue(const std::string& segmentId, const std::string& salt) {
    return Sha1Hex(Sha1Hex(segmentId) + ":" + salt);
}

}  // namespace devserver
