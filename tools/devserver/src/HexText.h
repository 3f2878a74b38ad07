// Bytes as lower-case hexadecimal text, two digits a byte.
#pragma once

#include <cstddef>
#include <string>

namespace devserver {

std::string HexText(const unsigned char* bytes, size_t length);

}  // namespace devserver
