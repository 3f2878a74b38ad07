// A lossy UDP link in the test process: a relay between clients and one server on
// 127.0.0.1. Clients send to the relay's port; for every client address the relay
// opens its own socket towards the server (like a NAT), so replies find their way back.
// A seeded random generator decides, datagram by datagram, whether it is dropped,
// duplicated, held back behind the next one (reordered) or delayed; a test can also
// drop chosen datagrams on demand (for example handshake answers or acknowledgements).
//
// Threads: one relay thread, started by the constructor and joined by the destructor.
// Every public method may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace nrx_test {

class UdpRelay {
public:
    enum Direction { kToServer = 0, kToClient = 1 };

    struct Impairments {
        uint64_t seed = 1;
        double drop = 0;       // probability that a datagram is lost
        double duplicate = 0;  // probability that it is sent twice
        double reorder = 0;    // probability that it is held back behind the next one
        int maxDelayMs = 0;    // each datagram is delayed by 0..maxDelayMs
    };

    // Answers true for a datagram the test wants to drop.
    using Match = std::function<bool(const uint8_t* data, size_t length)>;

    // Relays to the server at 127.0.0.1:serverPort. Aborts the test process when no
    // socket can be had (nothing sensible could be tested then).
    UdpRelay(uint16_t serverPort, const Impairments& impairments);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // The port clients send to.
    uint16_t port() const;

    // Drops the next `count` datagrams travelling in `direction` that `match` accepts
    // (count < 0: every one until the rule is replaced). One rule per direction.
    void dropMatching(Direction direction, Match match, int count);

    // Datagrams dropped in `direction`, at random or by a rule.
    uint64_t dropped(Direction direction) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A UDP port of 127.0.0.1 that nothing was bound to when asked, for a server that a relay
// is to stand in front of.
uint16_t FreeUdpPort();

}  // namespace nrx_test
