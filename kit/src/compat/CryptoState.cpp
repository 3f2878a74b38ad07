#include "compat/CryptoState.h"

#include <openssl/crypto.h>

namespace Norix {
namespace {

// Runs as the kit is loaded, ahead of main and of every other use of OpenSSL: only the first
// initialisation in a process decides whether OpenSSL cleans up at exit.
__attribute__((constructor)) void KeepOpenSslToTheEnd() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

const EVP_MD* Fetch(const char* name) {
    return EVP_MD_fetch(nullptr, name, nullptr);
}

}  // namespace

const EVP_MD* Md5Digest() {
    static const EVP_MD* const digest = Fetch("MD5");
    return digest;
}

const EVP_MD* Sha1Digest() {
    static const EVP_MD* const digest = Fetch("SHA1");
    return digest;
}

}  // namespace Norix
