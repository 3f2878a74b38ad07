// The block size an MTU option gives, the same for every backend.
#pragma once

#include <cstdint>

// 1052 -> 980, 1024 -> 992, any other value 1316.
inline int32_t mtu_block_size(int32_t mtu) {
    switch (mtu) {
        case 1052:
            return 980;
        case 1024:
            return 992;
        default:
            return 1316;
    }
}
