// OpenSSL as the kit's threads need it until the process is gone. Threads that outlive main
// (a transfer starting a segment, a verification, a request left behind) still use OpenSSL
// while exit runs, so the kit tells OpenSSL, as it is loaded and before anything in the
// process has used it, not to free its state at exit: the system takes that memory back
// with the process. The digests are fetched once and kept for the same reason; it also
// spares every digest a look-up under OpenSSL's global locks.
#pragma once

#include <openssl/evp.h>

namespace Norix {

// The process's MD5 and SHA-1 implementations, never freed; null when OpenSSL has none.
// Any thread.
const EVP_MD* Md5Digest();
const EVP_MD* Sha1Digest();

}  // namespace Norix
