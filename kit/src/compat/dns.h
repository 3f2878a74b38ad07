// Name resolution for the kit.
#pragma once

#include <cstddef>

extern "C" {
// Writes the first IPv4 address of host in dotted form into out (zero-filled, cut to
// length - 1). 0 on success, -1 when the host cannot be resolved or has no IPv4 address;
// out is then all zero bytes. Any thread; the caller owns out.
int gethostbydomain(const char* host, char* out, size_t length);
}
