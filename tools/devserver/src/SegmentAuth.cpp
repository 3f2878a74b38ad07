/*
 * Derives a segment's proof value by hashing twice; the inner hash enters the outer one as its 40
 * hex characters, not as 20 raw bytes.
 */
#include "SegmentAuth.h"

#include <openssl/sha.h>

#include "HexText.h"

namespace devserver {

std::string Sha1Hex(const std::string& text) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return HexText(digest, sizeof digest);
}

std::string SegmentAuthValue(const std::string& segmentId, const std::string& salt) {
    return Sha1Hex(Sha1Hex(segmentId) + ":" + salt);
}

}  // namespace devserver
