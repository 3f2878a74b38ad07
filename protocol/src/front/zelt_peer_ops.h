// What each backend adds for a host of server peers; zelt/zelt_peer.h forwards to it.
// Every slot gets the backend object of a handle of that backend.
#pragma once

#include <cstdint>

struct ZeltPeerOps {
    int32_t (*port)(void* object);                  // bound port; 0 when none
    void* (*accept)(void* object, int32_t waitMs);  // a transfer's object, or null
    int32_t (*receives)(void* object);              // 1, 0 or ZELT_E_BAD_ARG
    int64_t (*size)(void* object);                  // bytes, or ZELT_E_BAD_ARG
    void* (*fileUser)(void* object);                // the callbacks' user value
};
