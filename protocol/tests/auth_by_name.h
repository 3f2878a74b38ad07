// An authentication callback for the servers' tests that decides by the transfer's name, as
// a host does: "busy" is refused as busy, "missing" as not found, "ciphered" is let in with
// encryption type 2 set for it, and any other name is refused.
#pragma once

#include <cstdint>
#include <string>

#include "zelt/zelt.h"

inline int32_t AuthByName(ZeltHandle* handle, const uint8_t*, int32_t) {
    char name[256] = {};
    if (zelt_getName(handle, name, sizeof name - 1) != 0) return 1;
    const std::string asked = name;
    if (asked == "busy") return ZELT_E_BUSY;
    if (asked == "missing") return ZELT_E_NOT_FOUND;
    if (asked != "ciphered") return 1;
    const int32_t aes = 2;
    return zelt_setOpt(handle, ZELT_OPT_ENCRYPTION, &aes, 4);
}
