#include "core/Versions.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kVersionWidth = 32;

// Copies at most kVersionWidth - 1 characters of version without its dots.
void withoutDots(const char* version, char (&out)[kVersionWidth]) {
    int length = 0;
    for (int i = 0; version && version[i] != '\0' && i < kVersionWidth - 1; ++i) {
        if (version[i] != '.') {
            out[length++] = version[i];
        }
    }
    out[length] = '\0';
}

}  // namespace

int getcoreversion(char* buffer, int size) {
    snprintf(buffer, static_cast<size_t>(size), "%d.%d.%d", 1, 0, 13);
    return 0;
}

int getversioncode(const char* coreVersion, const char* kitVersion, const char* protocolVersion,
                   char* out, int size) {
    char core[kVersionWidth];
    char kit[kVersionWidth];
    char protocol[kVersionWidth];
    withoutDots(coreVersion, core);
    withoutDots(kitVersion, kit);
    withoutDots(protocolVersion, protocol);
    snprintf(out, static_cast<size_t>(size), "%s.%s.%s", core, kit, protocol);
    return 0;
}
