#include "engine/SegmentDigest.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>

#include "compat/CryptoState.h"

namespace Norix {

const char* const kDefaultSegmentSalt =
    "CaxecqW/0+oYCzCEH7bLUSf60Ayiwuf8Bt+YUkTV9q5laESBvcAk+ze9A/s1KJuEl42u5kLexEvFMMia6nNQTMav";

void sha1_str(const char* text, char* out) {
    if (!text || !out) return;
    unsigned char digest[SHA_DIGEST_LENGTH];
    const EVP_MD* sha1 = Sha1Digest();
    if (!sha1 || EVP_Digest(text, std::strlen(text), digest, nullptr, sha1, nullptr) != 1) {
        out[0] = '\0';
        return;
    }
    for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
    out[2 * SHA_DIGEST_LENGTH] = '\0';
}

void zelt_gen_auth(const char* segmentId, const std::string& salt, char* out) {
    if (!segmentId || !out) return;
    char inner[2 * SHA_DIGEST_LENGTH + 1];
    sha1_str(segmentId, inner);
    const std::string text = std::string(inner) + ":" + salt;
    sha1_str(text.c_str(), out);
}

ZeltAuthData SegmentAuthData(const std::string& segmentId, const std::string& salt) {
    ZeltAuthData auth;
    std::memset(&auth, 0, sizeof auth);
    char value[2 * SHA_DIGEST_LENGTH + 1];
    zelt_gen_auth(segmentId.c_str(), salt, value);
    std::memcpy(auth.data, value, 2 * SHA_DIGEST_LENGTH);
    auth.length = 2 * SHA_DIGEST_LENGTH;
    return auth;
}

}  // namespace Norix
