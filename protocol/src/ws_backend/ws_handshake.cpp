/*
 * Converts a handshake_info to a run of typed, length-prefixed items and back, and checks what a
 * request asks for. Building leaves out most fields that are zero, and parsing leaves the fields
 * of absent items untouched, so the caller must initialise the record first. Parsing checks each
 * item by itself; handshake_check_request then judges the fields together.
 */
#include "ws_backend/ws_handshake.h"

#include <cstring>

#include "front/transfer_name.h"
#include "front/zelt_log.h"
#include "tlv.h"
#include "zelt/zelt_error.h"
#include "zsys/byteorder.h"

namespace {

// Appends one item; false when it does not fit.
struct ItemWriter {
    uint8_t* place;
    int32_t space;
    int32_t written = 0;
    // Holds the first negative result of tlv_raw_put. Once it is set, put writes nothing more, so
    // handshake_build can chain its calls and look at the outcome once, at the end.
    int32_t refusal = 0;

    bool put(uint16_t type, const void* value, int32_t length) {
        if (refusal != 0) return false;
        int32_t n = tlv_raw_put(place + written, space - written, type, value, length);
        if (n <= 0) {
            refusal = n;
            return false;
        }
        written += n;
        return true;
    }
    bool put32(uint16_t type, uint32_t v) {
        // Numbers travel in big-endian order whatever the host uses.
        uint8_t be[4];
        put_be32(be, v);
        return put(type, be, 4);
    }
    bool put64(uint16_t type, uint64_t v) {
        uint8_t be[8];
        put_be64(be, v);
        return put(type, be, 8);
    }
};

}  // namespace

// Returns the bytes written or a negative refusal. Method and file size are sent even when zero,
// because a zero there is a real value: method 0 is get, and a file may be empty.
int32_t handshake_build(const handshake_info* info, uint8_t* place, int32_t space) {
    if (!info || !place || space <= 0) return -1;
    ItemWriter w{place, space};
    // Bounded by the array, so a name without a terminator is not read past its end.
    int32_t name_len = static_cast<int32_t>(strnlen(info->name, sizeof info->name));
    w.put32(WS_ITEM_METHOD, static_cast<uint32_t>(info->method));
    if (name_len > 0) w.put(WS_ITEM_NAME, info->name, name_len);
    w.put64(WS_ITEM_FILE_SIZE, info->file_size);
    if (info->auth_len > 0) {
        w.put(WS_ITEM_AUTH, info->auth_data,
              info->auth_len > WS_AUTH_MAX ? WS_AUTH_MAX : info->auth_len);
    }
    if (info->offset != 0) w.put64(WS_ITEM_OFFSET, info->offset);
    if (info->size != 0) w.put64(WS_ITEM_SIZE, info->size);
    if (info->mtu_size != 0) w.put32(WS_ITEM_MTU, info->mtu_size);
    // Only the receiving end states a limit, for the sender to keep to.
    if (info->method == WS_METHOD_GET && info->max_bitrate != 0)
        w.put32(WS_ITEM_MAX_BITRATE, info->max_bitrate);
    return w.refusal != 0 ? w.refusal : w.written;
}

// Stops at the first bad item, so after an error the record may be partly filled and must not be
// used. A repeated item overwrites the earlier one. An empty body is accepted and changes nothing.
int32_t handshake_parse(const uint8_t* body, int32_t length, handshake_info* info) {
    if (length <= 0) return 0;
    if (!body || !info) return ZELT_E_BAD_ARG;
    ZLOG_DEBUG("start len:%d\n", length);
    int32_t pos = 0;
    while (pos < length) {
        tlv_item item;
        tlv_init(&item);
        if (tlv_parse(&item, body + pos, length - pos) < 0) return ZELT_E_BAD_ARG;
        // The item's whole size, header included, leads to the next item.
        pos += item.size;
        ZLOG_DEBUG("t:%d len:%d\n", item.type, item.length);
        const uint8_t* v = item.value;
        switch (item.type) {
            case WS_ITEM_METHOD: {
                if (item.length != 4) return ZELT_E_BAD_ARG;
                uint32_t method = get_be32(v);
                // Checked while still unsigned, so a large value cannot turn into a negative
                // method.
                if (method > 1) return ZELT_E_BAD_ARG;
                info->method = static_cast<int32_t>(method);
                ZLOG_DEBUG("method:%d\n", info->method);
                break;
            }
            case WS_ITEM_NAME:
                // A zero byte would cut the name short of what the peer meant.
                if (item.length == 0 || item.length > WS_NAME_MAX || std::memchr(v, 0, item.length))
                    return ZELT_E_BAD_ARG;
                std::memcpy(info->name, v, item.length);
                info->name[item.length] = '\0';
                break;
            case WS_ITEM_FILE_SIZE:
                if (item.length != 8) return ZELT_E_BAD_ARG;
                info->file_size = get_be64(v);
                break;
            case WS_ITEM_AUTH:
                if (item.length == 0 || item.length > WS_AUTH_MAX) return ZELT_E_BAD_ARG;
                std::memcpy(info->auth_data, v, item.length);
                info->auth_len = item.length;
                break;
            case WS_ITEM_OFFSET:
                if (item.length != 8) return ZELT_E_BAD_ARG;
                info->offset = get_be64(v);
                break;
            case WS_ITEM_SIZE:
                if (item.length != 8) return ZELT_E_BAD_ARG;
                info->size = get_be64(v);
                break;
            case WS_ITEM_MAX_BITRATE:
                if (item.length != 4) return ZELT_E_BAD_ARG;
                info->max_bitrate = get_be32(v);
                break;
            case WS_ITEM_MTU:
                if (item.length != 4) return ZELT_E_BAD_ARG;
                info->mtu_size = get_be32(v);
                break;
            default:
                // An unknown type fails the whole handshake instead of being skipped.
                return ZELT_E_BAD_ARG;
        }
    }
    return 0;
}

// Catches what parsing cannot: items that never came, and a range outside the file.
int32_t handshake_check_request(const handshake_info* info) {
    if (info->method == WS_METHOD_UNKNOWN || info->name[0] == '\0') {
        ZLOG_ERR("handshake failed, method:%d, filename len:%d\n", info->method,
                 static_cast<int>(strnlen(info->name, sizeof info->name)));
        return ZELT_E_BAD_ARG;
    }
    if (info->mtu_size == 0) {
        ZLOG_ERR("handshake failed, mtu_size:%d\n", info->mtu_size);
        return ZELT_E_BAD_ARG;
    }
    // Written so that no sum can wrap.
    if (info->offset > info->file_size || info->size > info->file_size - info->offset) {
        ZLOG_ERR("handshake failed, file_size:%llu, size:%llu, offset:%llu\n",
                 static_cast<unsigned long long>(info->file_size),
                 static_cast<unsigned long long>(info->size),
                 static_cast<unsigned long long>(info->offset));
        return ZELT_E_BAD_ARG;
    }
    return VRIP_SUCCESS;
}

// A null or empty name is refused before the shared name check sees it.
bool handshake_name_confined(const char* name) {
    return name && name[0] != '\0' && transfer_name_confined(name);
}
