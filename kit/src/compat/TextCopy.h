// Writing texts into the fixed character arrays of the shared records: the array is
// zero-filled and keeps at most its width minus one characters.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace Norix {

inline void CopyText(char* out, size_t width, const char* text, size_t length) {
    if (!out || width == 0) return;
    std::memset(out, 0, width);
    if (!text) return;
    size_t n = length < width - 1 ? length : width - 1;
    std::memcpy(out, text, n);
}

inline void CopyText(char* out, size_t width, const std::string& text) {
    CopyText(out, width, text.data(), text.size());
}

inline void CopyText(char* out, size_t width, const char* text) {
    CopyText(out, width, text, text ? std::strlen(text) : 0);
}

template <size_t N>
inline void CopyText(char (&out)[N], const std::string& text) {
    CopyText(out, N, text);
}

template <size_t N>
inline void CopyText(char (&out)[N], const char* text) {
    CopyText(out, N, text);
}

}  // namespace Norix
