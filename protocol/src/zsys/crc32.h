// Integrity check of the resume file: CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial value
// 0xFFFFFFFF, no reflection, no final XOR; "123456789" gives 0x0376E6E7). Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t zelt_crc32(const void* data, size_t length);
