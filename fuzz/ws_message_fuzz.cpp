// One WebSocket message as a session sorts it: the 4-byte header, then a request, a
// response or file data. What it answers stays inside the message, and a request or
// response encodes back to the same fields.
#include <cstring>

#include "fuzz_support.h"
#include "ws_backend/ws_message.h"
#include "zelt/zelt_error.h"

namespace {

void CheckRequest(const msg_req& req) {
    uint8_t bytes[WS_MSG_REQ_SIZE];
    FUZZ_CHECK(msg_build_req(bytes, req.kind, req.seq, req.value) == 0);
    msg_req again{};
    FUZZ_CHECK(msg_parse_req(&again, bytes, sizeof bytes) == 0);
    FUZZ_CHECK(again.kind == req.kind && again.seq == req.seq && again.value == req.value);
}

void CheckResponse(const msg_rsp& rsp) {
    const msg_req req{rsp.kind, rsp.seq, 0};
    uint8_t bytes[WS_MSG_RSP_SIZE];
    FUZZ_CHECK(msg_build_rsp(bytes, &req, rsp.code) == 0);
    msg_rsp again{};
    FUZZ_CHECK(msg_parse_rsp(&again, bytes, sizeof bytes) == 0);
    FUZZ_CHECK(again.kind == rsp.kind && again.seq == rsp.seq && again.code == rsp.code);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietProtocolLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > static_cast<size_t>(WS_MSG_HEADER_SIZE + WS_MSG_REQ_SIZE + WS_MAX_DATA)) return 0;
    const int32_t length = static_cast<int32_t>(size);
    ws_msg m{};
    const int32_t rc = ws_msg_parse(data, length, &m);
    if (rc != 0) {
        FUZZ_CHECK(rc == ZELT_E_HANDSHAKE);
        return 0;
    }
    FUZZ_CHECK(length > WS_MSG_HEADER_SIZE && m.header.magic == WS_MSG_MAGIC);
    FUZZ_CHECK(m.body_length >= 0 && m.body >= data && m.body + m.body_length == data + size);
    switch (m.header.type) {
        case WS_MSG_REQ:
            CheckRequest(m.req);
            break;
        case WS_MSG_RSP:
            CheckResponse(m.rsp);
            break;
        default:
            FUZZ_CHECK(m.header.type == WS_MSG_DATA);
    }
    return 0;
}
