// The settings every WebSocket endpoint carries, client or server. Set through the options
// and bind on the caller's thread before a transfer; the maximum bit rate and the stop flag
// may change while one runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "blocks/mtu_block.h"
#include "zelt/zelt.h"

enum ws_kind : int32_t { WS_KIND_CLIENT = 0, WS_KIND_SERVER = 1 };

constexpr int32_t WS_ADDR_MAX = 255;  // a host name fits whole, so none is ever cut short
constexpr int32_t WS_DEFAULT_MTU = 1024;
constexpr int32_t WS_MAX_BLOCK = 65536;  // a block never spans more than one data message

struct ws_handle {
    explicit ws_handle(int32_t k) : kind(k) {}

    const int32_t kind;
    std::atomic<int32_t> stop{0};  // client: set by stop; server: set by close
    char address[WS_ADDR_MAX + 1] = {};
    int32_t port = 0;
    std::atomic<int32_t> max_bitrate{0};  // bits per second; 0 none
    int32_t mtu_size = 0;
    int32_t block_size = 0;
    ZeltAuthData auth{};
    ZeltAuthCallback auth_callback = nullptr;
    ZeltIOCallbacks callbacks{};
    int32_t encrypt_type = 0;
};

// Copies address and port. ZELT_E_BAD_ARG for a null address or one longer than WS_ADDR_MAX.
int32_t handle_set_addr(ws_handle* h, const char* address, uint16_t port);
// Stores the MTU and the block size it gives.
void handle_set_mtu_size(ws_handle* h, int32_t mtu);
