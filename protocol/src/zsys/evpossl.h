// AES over libcrypto's EVP interface for file data. Whole 16-byte units are transformed,
// padding is off, and the 0 to 15 bytes behind the last whole unit stay clear. In ECB mode
// every unit is independent, so a buffer may be processed in any grouping of whole units.
// One record per session direction, used by one thread at a time.
#pragma once

#include <cstdint>

enum EvpCipherType : int32_t {
    EVP_TYPE_AES256_ECB = 0,
    EVP_TYPE_AES256_CBC = 1,
    EVP_TYPE_AES128_ECB = 2,
    EVP_TYPE_AES128_CBC = 3,
};

enum EvpDirection : int32_t { EVP_DIR_ENCRYPT = 0, EVP_DIR_DECRYPT = 1 };

struct EVPOSSL;

// A record with a new cipher context (direction 0 encrypts, any other value decrypts);
// null when memory or the context cannot be had. The caller owns it.
EVPOSSL* EVPOSSL_Create(int32_t type, int32_t direction);
// Frees the record; null accepted. 0.
int32_t EVPOSSL_Destroy(EVPOSSL* evp);
// Keys the context: min(keyLength, 64) key bytes and, when iv is given, min(ivLength, 64)
// IV bytes, each zero-filled to 64, of which the cipher takes what it needs. The key is
// not kept beyond the context. 0, or -1 for an unknown type or a libcrypto failure.
int32_t EVPOSSL_SetKey(EVPOSSL* evp, const uint8_t* key, int32_t keyLength, const uint8_t* iv,
                       int32_t ivLength);
// Transform length bytes from in to out (out may be in itself, not a partial overlap).
// Return length, or -1 when libcrypto fails: the output is then garbage and must be
// neither sent nor stored.
int32_t EVPOSSL_Encrypt(EVPOSSL* evp, const void* in, int32_t length, void* out);
int32_t EVPOSSL_Decrypt(EVPOSSL* evp, const void* in, int32_t length, void* out);
