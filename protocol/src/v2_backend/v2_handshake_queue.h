// Handshake requests taken off the listener's socket, handled on a thread of their own:
// a request's authentication and set-up (an earlier receiver of the same file ending, a
// file created) may take seconds, and the listen thread must keep draining the socket
// meanwhile, or the data of every running transfer, and the next handshake with it,
// overflows the socket's buffer. Requests are handled one at a time in arrival order.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct HandshakeRequest {
    std::vector<uint8_t> packet;
    sockaddr_in from{};
};

class HandshakeQueue {
public:
    using Handler = std::function<void(const HandshakeRequest&)>;
    // Requests waiting beyond this are refused: a client repeats its request each second.
    static constexpr size_t kMostWaiting = 256;

    HandshakeQueue() = default;
    HandshakeQueue(const HandshakeQueue&) = delete;
    HandshakeQueue& operator=(const HandshakeQueue&) = delete;
    ~HandshakeQueue() { Stop(); }

    // Starts the thread that hands each request to `handler`; false when it cannot start.
    bool Start(Handler handler);
    // Queues a copy of the request; false when kMostWaiting wait already or it is stopped.
    bool Push(const uint8_t* packet, size_t length, const sockaddr_in& from);
    // Ends the thread after the request it is handling; waiting ones are dropped.
    void Stop();

private:
    void Run();

    Handler handler_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<HandshakeRequest> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};
