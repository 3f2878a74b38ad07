#include "zsys/evpossl.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <new>

struct EVPOSSL {
    int32_t direction;
    int32_t type;
    EVP_CIPHER_CTX* context;
};

namespace {

const EVP_CIPHER* cipher_of(int32_t type) {
    switch (type) {
        case EVP_TYPE_AES256_ECB:
            return EVP_aes_256_ecb();
        case EVP_TYPE_AES256_CBC:
            return EVP_aes_256_cbc();
        case EVP_TYPE_AES128_ECB:
            return EVP_aes_128_ecb();
        case EVP_TYPE_AES128_CBC:
            return EVP_aes_128_cbc();
    }
    return nullptr;
}

int32_t transform(EVPOSSL* evp, const void* in, int32_t length, void* out) {
    if (!evp || length < 0) return -1;
    const int32_t whole = length & ~15;
    const auto* src = static_cast<const uint8_t*>(in);
    auto* dst = static_cast<uint8_t*>(out);
    if (whole > 0) {
        int produced = 0;
        if (EVP_CipherUpdate(evp->context, dst, &produced, src, whole) != 1 || produced != whole)
            return -1;
    }
    if (dst != src) std::memmove(dst + whole, src + whole, static_cast<size_t>(length - whole));
    return length;
}

}  // namespace

EVPOSSL* EVPOSSL_Create(int32_t type, int32_t direction) {
    auto* evp = new (std::nothrow) EVPOSSL{direction, type, EVP_CIPHER_CTX_new()};
    if (evp && !evp->context) {
        delete evp;
        return nullptr;
    }
    return evp;
}

int32_t EVPOSSL_Destroy(EVPOSSL* evp) {
    if (evp) {
        EVP_CIPHER_CTX_free(evp->context);
        delete evp;
    }
    return 0;
}

int32_t EVPOSSL_SetKey(EVPOSSL* evp, const uint8_t* key, int32_t keyLength, const uint8_t* iv,
                       int32_t ivLength) {
    const EVP_CIPHER* cipher = evp ? cipher_of(evp->type) : nullptr;
    if (!cipher) return -1;
    uint8_t keyBuf[64] = {0};
    uint8_t ivBuf[64] = {0};
    if (key) std::memcpy(keyBuf, key, static_cast<size_t>(std::clamp(keyLength, 0, 64)));
    if (iv) std::memcpy(ivBuf, iv, static_cast<size_t>(std::clamp(ivLength, 0, 64)));
    const int enc = evp->direction == EVP_DIR_ENCRYPT ? 1 : 0;
    int ok = EVP_CipherInit_ex(evp->context, cipher, nullptr, keyBuf, ivBuf, enc) == 1 &&
             EVP_CIPHER_CTX_set_padding(evp->context, 0) == 1;
    OPENSSL_cleanse(keyBuf, sizeof keyBuf);
    return ok ? 0 : -1;
}

int32_t EVPOSSL_Encrypt(EVPOSSL* evp, const void* in, int32_t length, void* out) {
    return transform(evp, in, length, out);
}

int32_t EVPOSSL_Decrypt(EVPOSSL* evp, const void* in, int32_t length, void* out) {
    return transform(evp, in, length, out);
}
