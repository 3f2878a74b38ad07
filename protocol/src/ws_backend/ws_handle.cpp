/*
 * Sets an endpoint's address and its MTU, deriving the block size in the same step so that the two
 * cannot disagree.
 */
#include "ws_backend/ws_handle.h"

#include <cstring>

#include "zelt/zelt_error.h"

void handle_set_mtu_size(ws_handle* h, int32_t mtu) {
    h->mtu_size = mtu;
    h->block_size = mtu_block_size(mtu);
}

int32_t handle_set_addr(ws_handle* h, const char* address, uint16_t port) {
    if (!h || !address || std::strlen(address) > static_cast<size_t>(WS_ADDR_MAX))
        return ZELT_E_BAD_ARG;
    std::strcpy(h->address, address);
    h->port = port;
    return VRIP_SUCCESS;
}
