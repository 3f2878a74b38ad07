/*
 * Checks and stores the settings of a client or server handle and reads them back. Both functions
 * first refuse null pointers, a size of 0 and options outside 0 to 10, then switch on the option.
 * A setting is checked for size and range before the handle changes, so a refused value leaves the
 * old one in place. handle_to_client tells the two kinds of handle apart where they behave
 * differently.
 */
#include "ws_backend/ws_options.h"

#include <cstring>

#include "ws_backend/ws_client.h"
#include "zelt/zelt_error.h"

namespace {

constexpr int32_t kMaxOption = 10;

int32_t read_int(const void* value) {
    int32_t v;
    // memcpy because the caller's pointer need not be aligned for an int32_t.
    std::memcpy(&v, value, sizeof v);
    return v;
}

void write_int(void* out, int32_t v) {
    std::memcpy(out, &v, sizeof v);
}

}  // namespace

int32_t handle_set_opt(ws_handle* h, int32_t option, const void* value, int32_t size) {
    if (!h || !value || size == 0 || option < 0 || option > kMaxOption) return ZELT_E_BAD_ARG;
    switch (option) {
        case ZELT_OPT_MAX_BITRATE: {
            if (size != 4) return ZELT_E_BAD_ARG;
            int32_t v = read_int(value);
            // Negative rates count as 0, which means no maximum.
            if (v < 0) v = 0;
            // A client takes the rate through its own function, whose result is returned; other
            // handles just store it for later.
            if (ws_client* c = handle_to_client(h)) return client_set_bitrate(c, v);
            h->max_bitrate.store(v);
            return VRIP_SUCCESS;
        }
        case ZELT_OPT_BLOCK_SIZE: {
            if (size != 4) return ZELT_E_BAD_ARG;
            int32_t v = read_int(value);
            // Every block must fit one data message; a size <= 0 is no block at all.
            if (v <= 0 || v > WS_MAX_BLOCK) return ZELT_E_BAD_ARG;
            h->block_size = v;
            return VRIP_SUCCESS;
        }
        case ZELT_OPT_ENCRYPTION: {
            if (size != 4) return ZELT_E_BAD_ARG;
            int32_t v = read_int(value);
            if (v < 0 || v > 5) return ZELT_E_UNSUPPORTED;
            h->encrypt_type = v;
            return VRIP_SUCCESS;
        }
        case ZELT_OPT_MTU: {
            if (size != 4) return ZELT_E_BAD_ARG;
            int32_t v = read_int(value);
            if (v <= 0) return ZELT_E_BAD_ARG;  // the peer would refuse an MTU of 0
            handle_set_mtu_size(h, v);
            return VRIP_SUCCESS;
        }
        case ZELT_OPT_AUTH_DATA: {
            if (size != static_cast<int32_t>(sizeof(ZeltAuthData))) return ZELT_E_BAD_ARG;
            // The checks run on a local copy, so a bad length never reaches the handle.
            ZeltAuthData auth;
            std::memcpy(&auth, value, sizeof auth);
            // The length says how many data bytes travel: never more than the field holds.
            if (auth.length < 1 || auth.length > static_cast<int32_t>(sizeof auth.data))
                return ZELT_E_BAD_ARG;
            h->auth = auth;
            return VRIP_SUCCESS;
        }
        case ZELT_OPT_AUTH_CALLBACK:
            if (size != static_cast<int32_t>(sizeof(void*))) return ZELT_E_BAD_ARG;
            // `value` is the callback itself, not a pointer to it, hence the pointer-sized `size`.
            // A null callback is already refused by the first check.
            h->auth_callback = reinterpret_cast<ZeltAuthCallback>(const_cast<void*>(value));
            return VRIP_SUCCESS;
        default:
            return ZELT_E_UNSUPPORTED;
    }
}

int32_t handle_get_opt(ws_handle* h, int32_t option, void* out, int32_t size) {
    if (!h || !out || size == 0 || option < 0 || option > kMaxOption) return ZELT_E_BAD_ARG;
    int32_t value;
    switch (option) {
        case ZELT_OPT_STAT: {
            ws_client* c = handle_to_client(h);
            // Statistics belong to a transfer, so a handle that is not a client has none to
            // report.
            if (!c) return ZELT_E_UNSUPPORTED;
            if (size != static_cast<int32_t>(sizeof(TransferStat))) return ZELT_E_BAD_ARG;
            return client_get_stat(c, static_cast<TransferStat*>(out));
        }
        case ZELT_OPT_MAX_BITRATE:
            value = h->max_bitrate.load();
            break;
        case ZELT_OPT_BLOCK_SIZE:
            value = h->block_size;
            break;
        case ZELT_OPT_ENCRYPTION:
            value = h->encrypt_type;
            break;
        case ZELT_OPT_MTU:
            value = h->mtu_size;
            break;
        default:
            return ZELT_E_UNSUPPORTED;
    }
    // Checked after the switch, so an unknown option answers ZELT_E_UNSUPPORTED whatever non-zero
    // size came with it.
    if (size != 4) return ZELT_E_BAD_ARG;
    write_int(out, value);
    return VRIP_SUCCESS;
}
