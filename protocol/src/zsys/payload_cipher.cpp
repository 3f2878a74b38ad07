#include "zsys/payload_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <mutex>

#include "front/zelt_log.h"
#include "zelt/zelt.h"
#include "zelt/zelt_cipher.h"

namespace {

constexpr ZeltCipherConstants kDefaults = {
    "pulmavrixtoqsed",
    "gandolirwesbut",
    "m4TzWc7Rb2XsNh8Ke5YgDv1Lf6Ju3PaHq9Bx0Ei7So2Gn5Ct",
    "Ws5eKt2yBn7Hc4Mz",
};

std::mutex g_constantsLock;
ZeltCipherConstants g_constants = kDefaults;

bool terminated(const char (&field)[64]) {
    return std::memchr(field, 0, sizeof field) != nullptr;
}

// The key as the UDP backend takes it for types 1, 2 and 4: the buffer up to its first zero.
size_t text_length(const uint8_t* key, size_t limit) {
    const void* zero = std::memchr(key, 0, limit);
    return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - key) : limit;
}

}  // namespace

void zelt_getCipherConstants(ZeltCipherConstants* out) {
    std::lock_guard<std::mutex> guard(g_constantsLock);
    *out = g_constants;
}

int32_t zelt_setCipherConstants(const ZeltCipherConstants* constants) {
    if (!constants) constants = &kDefaults;
    if (!terminated(constants->sessionKey) || !terminated(constants->sessionIv) ||
        !terminated(constants->keySalt) || !terminated(constants->derivedIv))
        return ZELT_E_BAD_ARG;
    std::lock_guard<std::mutex> guard(g_constantsLock);
    g_constants = *constants;
    return VRIP_SUCCESS;
}

void zelt_default_session_keys(uint8_t key[kSessionKeyBytes], uint8_t iv[kSessionKeyBytes]) {
    std::lock_guard<std::mutex> guard(g_constantsLock);
    std::memcpy(key, g_constants.sessionKey, kSessionKeyBytes);
    std::memcpy(iv, g_constants.sessionIv, kSessionKeyBytes);
}

int32_t zelt_generate_encrypt_key(int32_t type, const char* name, uint8_t key[kSessionKeyBytes],
                                  uint8_t iv[kSessionKeyBytes]) {
    if (!name || !*name) return ZELT_E_BAD_ARG;
    // The name feeds the key, so it stays out of the normal log levels.
    ZLOG_DEBUG("generate encrypt key, type:%d, fn:%s\n", type, name);
    switch (type) {
        case 0:
        case 3:
            return VRIP_SUCCESS;
        case 1:
        case 2:
        case 5:
            break;
        default:
            return ZELT_E_BAD_ARG;
    }
    ZeltCipherConstants constants;
    zelt_getCipherConstants(&constants);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1 &&
              EVP_DigestUpdate(md, name, std::strlen(name)) == 1 &&
              EVP_DigestUpdate(md, constants.keySalt, std::strlen(constants.keySalt)) == 1 &&
              EVP_DigestFinal_ex(md, digest, &digestLength) == 1 && digestLength == 16;
    EVP_MD_CTX_free(md);
    if (ok) {
        std::memcpy(key, digest, 16);
        std::memset(iv, 0, kSessionKeyBytes);
        std::memcpy(iv, constants.derivedIv, std::strlen(constants.derivedIv));
    }
    OPENSSL_cleanse(digest, sizeof digest);
    return ok ? VRIP_SUCCESS : ZELT_E_NO_MEMORY;
}

int32_t zelt_payload_cipher_create(int32_t type, int32_t backend,
                                   const uint8_t key[kSessionKeyBytes], int32_t direction,
                                   EVPOSSL** out) {
    *out = nullptr;
    int32_t evpType = EVP_TYPE_AES256_ECB;
    size_t keyBytes = 32;
    bool asText = false;  // the key buffer taken as a zero-terminated text
    switch (type) {
        case 0:
            return VRIP_SUCCESS;
        case 1:
            evpType = EVP_TYPE_AES128_ECB;
            keyBytes = 16;
            asText = backend == ZELT_BACKEND_UDP;
            break;
        case 2:
            asText = backend == ZELT_BACKEND_UDP;
            break;
        case 3:
        case 5:
            break;
        case 4:
            // The built-in key text on both backends.
            asText = true;
            break;
        default:
            return ZELT_E_BAD_ARG;
    }
    uint8_t material[32] = {0};
    const size_t take = asText ? text_length(key, keyBytes) : keyBytes;
    // An empty text key would encrypt with zeros on one end only; both ends send clear.
    if (take == 0) return VRIP_SUCCESS;
    std::memcpy(material, key, take);
    EVPOSSL* cipher = EVPOSSL_Create(evpType, direction);
    int32_t rc =
        cipher ? EVPOSSL_SetKey(cipher, material, static_cast<int32_t>(keyBytes), nullptr, 0) : -1;
    OPENSSL_cleanse(material, sizeof material);
    if (rc != 0) {
        EVPOSSL_Destroy(cipher);
        return ZELT_E_NO_MEMORY;
    }
    *out = cipher;
    return VRIP_SUCCESS;
}
