// A scripted WebSocket peer built on libwebsockets directly, for the messages a real zelt
// peer never sends: it listens on 127.0.0.1 (or connects to a port), hands each whole
// message it receives to a script, and sends whatever the script answers. One connection.
// Its own context and service loop (the backend's); the script runs on that thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ws_backend/ws_loop.h"

namespace wstest {

class RawPeer {
public:
    using Bytes = std::vector<uint8_t>;
    using Script = std::function<std::vector<Bytes>(const Bytes& message)>;

    static std::unique_ptr<RawPeer> Listen(Script script);
    static std::unique_ptr<RawPeer> Connect(uint16_t port, Script script);
    ~RawPeer();

    uint16_t port() const { return port_; }
    // Queues messages to send once connected.
    void send(std::vector<Bytes> messages);
    // Blocks until the connection has closed; answers every message received before.
    std::vector<Bytes> waitClosed();
    // Blocks until `count` messages have arrived (or the connection closed); answers them.
    std::vector<Bytes> waitReceived(size_t count);

    // libwebsockets callback; not for tests.
    int onEvent(lws* wsi, int reason, const void* in, size_t len);

private:
    explicit RawPeer(Script script) : script_(std::move(script)) {}
    bool start(bool listen, uint16_t port);
    void connect();
    void turn();

    Script script_;
    ws_loop loop_;
    lws* wsi_ = nullptr;  // service thread only
    uint16_t port_ = 0;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Bytes> outgoing_;
    std::vector<Bytes> received_;
    Bytes partial_;
    bool closed_ = false;
};

}  // namespace wstest
