// Arithmetic on the 16-bit packet and acknowledgement numbers, which wrap from 65535
// to 0. Differences within a quarter of the number space (16383) are taken as they
// are; larger ones are read across the wrap.
#pragma once

#include <cstdint>

// Positive when a is later than b.
int32_t seqnoCompare(uint16_t a, uint16_t b);
// The forward distance from b to a, negative when a lies before b.
int32_t seqnoOffset(uint16_t a, uint16_t b);
