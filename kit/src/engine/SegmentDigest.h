// The value that proves to the transfer server's protocol peer that this client may move a
// segment: sha1hex(sha1hex(segment id) ":" salt), lower-case hexadecimal throughout. The
// salt is a secret shared with the server; it is never logged. Any thread; no state.
#pragma once

#include <string>

#include "zelt/zelt.h"

namespace Norix {

// The salt the kit uses unless option NRXOPT_SEGMENT_SALT sets another; the development
// server's default is the same text.
extern const char* const kDefaultSegmentSalt;
// Longest salt that fits the digest's 1024-byte working text with the 41 leading bytes.
constexpr size_t kMaxSegmentSaltLength = 1024 - 41 - 1;

// SHA-1 of text up to its terminating zero as 40 lower-case hex digits and a zero byte in
// out (41 bytes); the empty text when OpenSSL cannot digest. Nothing for a null argument.
void sha1_str(const char* text, char* out);
// The authentication value of a segment into out (41 bytes); nothing for a null argument.
void zelt_gen_auth(const char* segmentId, const std::string& salt, char* out);
// Protocol option 8's value for a segment: the 40 digits, zero-filled, length 40.
ZeltAuthData SegmentAuthData(const std::string& segmentId, const std::string& salt);

}  // namespace Norix
