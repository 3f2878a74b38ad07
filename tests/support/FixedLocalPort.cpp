#include "FixedLocalPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

namespace nrx::test {
namespace {

// Below the ports the system hands out, and above those that services are known by.
constexpr int kLowestPort = 10000;
constexpr int kSystemRangeStart = 32768;  // when the system does not tell its own
constexpr int kAttempts = 200;

int SystemRangeStart() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int start = 0;
    return range >> start && start > 0 ? start : kSystemRangeStart;
}

// True when a listener could take `port` of 127.0.0.1 (0: any), whose number then is in *taken.
bool Listenable(int port, int* taken) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      listen(fd, 1) == 0 &&
                      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    close(fd);
    if (free) *taken = ntohs(address.sin_port);
    return free;
}

}  // namespace

int FixedLocalPort() {
    const int rangeStart = SystemRangeStart();
    int port = 0;
    if (rangeStart <= kLowestPort) {
        // No room below the system's range: one of its ports, as a bind to port 0 gives.
        if (Listenable(0, &port)) return port;
        throw std::runtime_error("no free port");
    }
    // Test processes at once must not choose alike: seeded from the system, not from anything
    // they share or that runs in order (process ids do).
    static std::mutex lock;
    static std::mt19937 choose{std::random_device{}()};
    std::uniform_int_distribution<int> below(kLowestPort, rangeStart - 1);
    std::lock_guard<std::mutex> hold(lock);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (Listenable(below(choose), &port)) return port;
    }
    throw std::runtime_error("no free port below the system's range");
}

}  // namespace nrx::test
