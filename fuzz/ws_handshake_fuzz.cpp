// The body of a WebSocket handshake request or answer: its type-length-value items walked
// one by one, then parsed as the passive side parses a request. Fields stay inside their
// arrays; a parsed body builds back to one that parses to the same fields; a request that
// passes the checks has its offset and size inside the file; a name allowed to become a
// file name stays in its folder.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "tlv.h"
#include "ws_backend/ws_handshake.h"
#include "ws_backend/ws_message.h"
#include "zelt/zelt_error.h"

namespace {

void CheckItems(const uint8_t* data, int32_t length) {
    for (int32_t pos = 0; pos < length;) {
        tlv_item item;
        tlv_init(&item);
        if (tlv_parse(&item, data + pos, length - pos) != 0) return;
        FUZZ_CHECK(item.size == TLV_HEADER_SIZE + item.length && item.size <= length - pos);
        FUZZ_CHECK(item.value == data + pos + TLV_HEADER_SIZE);
        std::vector<uint8_t> encoded(item.size);
        FUZZ_CHECK(tlv_raw_put(encoded.data(), item.size, item.type, item.value, item.length) ==
                   item.size);
        FUZZ_CHECK(std::memcmp(encoded.data(), data + pos, item.size) == 0);
        pos += item.size;
    }
}

handshake_info Fresh() {
    handshake_info info{};
    info.method = WS_METHOD_UNKNOWN;
    return info;
}

void CheckRoundTrip(const handshake_info& info) {
    // Only a side that knows its direction builds a body.
    if (info.method != WS_METHOD_GET && info.method != WS_METHOD_PUT) return;
    std::vector<uint8_t> body(70000);
    const int32_t length = handshake_build(&info, body.data(), static_cast<int32_t>(body.size()));
    FUZZ_CHECK(length > 0);
    handshake_info again = Fresh();
    FUZZ_CHECK(handshake_parse(body.data(), length, &again) == 0);
    FUZZ_CHECK(again.method == info.method && std::strcmp(again.name, info.name) == 0);
    FUZZ_CHECK(again.file_size == info.file_size && again.offset == info.offset &&
               again.size == info.size && again.mtu_size == info.mtu_size);
    FUZZ_CHECK(again.auth_len == info.auth_len &&
               std::memcmp(again.auth_data, info.auth_data, info.auth_len) == 0);
    // The receiving side alone asks for a bit rate.
    FUZZ_CHECK(again.max_bitrate == (info.method == WS_METHOD_GET ? info.max_bitrate : 0));
}

void CheckRequest(const handshake_info& info) {
    if (handshake_check_request(&info) == 0) {
        FUZZ_CHECK(info.method != WS_METHOD_UNKNOWN && info.name[0] != 0 && info.mtu_size != 0);
        FUZZ_CHECK(info.offset <= info.file_size && info.size <= info.file_size - info.offset);
    }
    if (handshake_name_confined(info.name)) {
        const size_t n = std::strlen(info.name);
        FUZZ_CHECK(n >= 1 && n <= 255);
        FUZZ_CHECK(!std::strchr(info.name, '/') && !std::strchr(info.name, '\\') &&
                   !std::strstr(info.name, ".."));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietProtocolLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > static_cast<size_t>(WS_MAX_DATA)) return 0;  // no message carries more
    const int32_t length = static_cast<int32_t>(size);
    CheckItems(data, length);

    handshake_info info = Fresh();
    const int32_t rc = handshake_parse(data, length, &info);
    FUZZ_CHECK(rc == 0 || rc == ZELT_E_BAD_ARG);
    FUZZ_CHECK(strnlen(info.name, sizeof info.name) < sizeof info.name);
    FUZZ_CHECK(info.auth_len >= 0 && info.auth_len <= WS_AUTH_MAX);
    FUZZ_CHECK(info.method >= WS_METHOD_UNKNOWN && info.method <= WS_METHOD_PUT);
    if (rc != 0) return 0;
    CheckRoundTrip(info);
    CheckRequest(info);
    return 0;
}
