// The digest of a stored file, as a file's record carries it: lower-case hex.
#pragma once

#include <string>

namespace devserver {

// Digest methods of a file's record.
enum DigestMethod { kDigestNone = 0, kDigestMd5 = 1, kDigestSha1 = 2 };

// The hex digest of the file at path by `method` (MD5 or SHA-1); empty when the file
// cannot be read or the method is neither.
std::string StoredDigest(const std::string& path, int method);

}  // namespace devserver
