/*
 * Writes each byte as two digits, high half first: 0x0a gives "0a", and zero length gives an empty
 * string.
 */
#include "HexText.h"

namespace devserver {

std::string HexText(const unsigned char* bytes, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        hex.push_back(kHex[bytes[i] >> 4]);
        hex.push_back(kHex[bytes[i] & 0x0f]);
    }
    return hex;
}

}  // namespace devserver
