// How the local API fuzz target reads its input; the seed writer writes it. Frames
// (FrameReader): flags, method, path with query, Host, Origin, the key, Content-Length, body.
#pragma once

#include <cstdint>
#include <string>

#include "fuzz_support.h"

// The port the target's server listens on and the saved server of its allow-list.
constexpr int kLocalApiPort = 9887;
constexpr char kLocalApiSavedServer[] = "https://files.example.com";

enum LocalApiFlag : uint8_t {
    kSendHost = 1u << 0,
    kSendOrigin = 1u << 1,
    kSendKey = 1u << 2,
    kSendContentLength = 1u << 3,
    kSessionKey = 1u << 4,  // the key header carries the session's own key
};

struct LocalApiInput {
    uint8_t flags = 0;
    std::string method;
    std::string target;
    std::string host;
    std::string origin;
    std::string key;
    std::string contentLength;
    std::string body;

    bool has(LocalApiFlag flag) const { return (flags & flag) != 0; }
};

inline LocalApiInput ReadLocalApiInput(const uint8_t* data, size_t size) {
    LocalApiInput input;
    std::string* const parts[] = {&input.method, &input.target,        &input.host, &input.origin,
                                  &input.key,    &input.contentLength, &input.body};
    FrameReader frames(data, size);
    const uint8_t* frame = nullptr;
    size_t length = 0;
    if (frames.Next(&frame, &length) && length > 0) input.flags = frame[0];
    for (std::string* part : parts) {
        if (!frames.Next(&frame, &length)) break;
        part->assign(reinterpret_cast<const char*>(frame), length);
    }
    return input;
}

inline std::string WriteLocalApiInput(const LocalApiInput& input) {
    std::string out;
    AppendFrame(&out, &input.flags, 1);
    for (const std::string* part : {&input.method, &input.target, &input.host, &input.origin,
                                    &input.key, &input.contentLength, &input.body}) {
        AppendFrame(&out, reinterpret_cast<const uint8_t*>(part->data()), part->size());
    }
    return out;
}
