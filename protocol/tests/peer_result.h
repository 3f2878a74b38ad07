// Pieces both backends' test peers share: the result a server peer records for each
// transfer it accepted, and seeded test data.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zelt/zelt.h"

// What a server peer saw of one accepted transfer once it ended.
struct PeerResult {
    std::string name;
    int32_t waitResult = 0;
    int32_t lastError = 0;
    TransferStat stat{};
};

// Waits for the accepted handle's transfer to end and reads its result; the handle stays
// open. Called on the peer's waiting thread for that handle.
inline PeerResult WaitForPeerResult(ZeltHandle* handle) {
    PeerResult result;
    result.waitResult = zelt_wait(handle);
    result.lastError = zelt_getLastError(handle);
    char name[1024] = {};
    if (zelt_getName(handle, name, sizeof name - 1) == 0) result.name = name;
    zelt_getOpt(handle, ZELT_OPT_STAT, &result.stat, sizeof result.stat);
    return result;
}

// `size` bytes from a seeded generator. splitmix64: cheap enough for tens of MiB even in
// unoptimised sanitizer builds.
inline std::vector<uint8_t> RandomBytes(size_t size, uint64_t seed) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; i += 8) {
        uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(out.data() + i, &z, size - i < 8 ? size - i : 8);
    }
    return out;
}
