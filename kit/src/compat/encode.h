// Character-set conversion for the kit.
#pragma once

#include <cstddef>

extern "C" {

// Converts in_length bytes of in from the character set from_code to to_code (names as
// iconv takes them) into out, which is zero-filled first. 0, or -1 when the conversion
// cannot be opened, the input is invalid or incomplete, or the result does not fit in
// out_length bytes. Any thread; the caller owns both buffers.
int encode_convert(const char* from_code, const char* to_code, const char* in, size_t in_length,
                   char* out, size_t out_length);
}
