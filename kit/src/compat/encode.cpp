#include "compat/encode.h"

#include <iconv.h>

#include <cstring>

int encode_convert(const char* from_code, const char* to_code, const char* in, size_t in_length,
                   char* out, size_t out_length) {
    if (out && out_length > 0) std::memset(out, 0, out_length);
    if (!from_code || !to_code || (!in && in_length > 0) || !out) return -1;
    iconv_t conversion = iconv_open(to_code, from_code);
    if (conversion == reinterpret_cast<iconv_t>(-1)) return -1;

    char* input = const_cast<char*>(in);
    size_t input_left = in_length;
    char* output = out;
    size_t output_left = out_length;
    bool failed =
        iconv(conversion, &input, &input_left, &output, &output_left) == static_cast<size_t>(-1);
    // A stateful target may still owe the sequence that returns it to its initial state.
    if (!failed) {
        failed =
            iconv(conversion, nullptr, nullptr, &output, &output_left) == static_cast<size_t>(-1);
    }
    iconv_close(conversion);
    return failed ? -1 : 0;
}
