/*
 * Forwards UDP datagrams between clients and one server while losing, duplicating, reordering or
 * delaying them. A single thread loops in run(): it polls the sockets, passes each received
 * datagram to relay(), which drops it, holds it or hands it to schedule(), and then lets
 * releaseDue() send what has waited long enough. The queues, sockets and random generator belong
 * to that thread once it has started. Other threads reach it through the rules under ruleLock, the
 * atomic drop counters and the stop flag.
 */
#include "udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace nrx_test {

namespace {

// Larger than any UDP payload, so recvfrom never truncates a datagram.
constexpr size_t kMaxDatagram = 65536;
// Bounds how long an idle loop sleeps, and with it how late a due datagram leaves and how soon the
// stop flag is noticed.
constexpr int kPollMs = 5;
// A datagram held back for reordering goes out after this long even when nothing follows.
constexpr int64_t kHoldMaxMs = 20;

// The steady clock keeps due times right when the wall clock is changed.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Port 0 lets the kernel choose a free port.
int OpenUdp(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("relay socket");
        std::abort();
    }
    // Asks for 4 MiB each way to ride out bursts; the kernel may grant less, which is accepted.
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("relay bind");
        std::abort();
    }
    return fd;
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

struct UdpRelay::State {
    struct Upstream {
        sockaddr_in client;  // where replies go
        int socket;          // connected to the server
    };
    // For the client direction the socket is the shared front one and `to` names the receiver;
    // towards the server the socket is already connected and `to` is not read.
    struct Pending {
        int64_t dueMs;
        int socket;
        bool toClient;
        sockaddr_in to;
        std::vector<uint8_t> bytes;
    };
    // A count of 0 means inactive, a negative one never runs out, and a positive one falls by one
    // per dropped datagram.
    struct Rule {
        Match match;
        int count = 0;
    };

    sockaddr_in server{};
    int front = -1;
    uint16_t port = 0;
    std::vector<Upstream> upstreams;
    std::vector<Pending> pending;  // delayed datagrams
    // Each list has at most one entry, because relay() empties it before adding.
    std::vector<Pending> held[2];  // reordered datagrams, per direction
    std::mt19937_64 random;
    Impairments impairments;
    std::mutex ruleLock;
    Rule rules[2];
    std::atomic<uint64_t> dropped[2]{};
    std::atomic<bool> stop{false};
    std::thread thread;

    // A probability of 1 always hits, since the drawn number stays below 1; zero or less returns
    // without drawing.
    bool chance(double p) {
        if (p <= 0) return false;
        return std::uniform_real_distribution<double>(0, 1)(random) < p;
    }

    // The match function runs on the relay thread with ruleLock held, so it must not call
    // dropMatching on the same relay.
    bool ruleDrops(Direction direction, const uint8_t* data, size_t length) {
        std::lock_guard<std::mutex> guard(ruleLock);
        Rule& rule = rules[direction];
        if (rule.count == 0 || !rule.match || !rule.match(data, length)) return false;
        if (rule.count > 0) --rule.count;
        return true;
    }

    void send(const Pending& p) {
        if (p.toClient) {
            sendto(p.socket, p.bytes.data(), p.bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
        } else {
            ::send(p.socket, p.bytes.data(), p.bytes.size(), 0);
        }
    }

    // With maxDelayMs 10 a datagram waits 0 to 10 ms, so a later one with a smaller draw can
    // overtake it. Without a delay it is sent at once.
    void schedule(Pending p) {
        if (impairments.maxDelayMs > 0) {
            p.dueMs += std::uniform_int_distribution<int>(0, impairments.maxDelayMs)(random);
        }
        if (p.dueMs <= NowMs()) {
            send(p);
        } else {
            pending.push_back(std::move(p));
        }
    }

    void relay(Direction direction, const uint8_t* data, size_t length, int socket,
               const sockaddr_in& to) {
        // Every datagram draws the same numbers whatever happens to it, so one seed
        // gives one sequence of decisions.
        const bool lose = chance(impairments.drop);
        const bool twice = chance(impairments.duplicate);
        const bool holdBack = chance(impairments.reorder);
        // The rule is asked first, so a matching datagram uses up its count even when chance would
        // have lost it too; either way it counts as one drop.
        if (ruleDrops(direction, data, length) || lose) {
            ++dropped[direction];
            return;
        }
        Pending p{NowMs(), socket, direction == kToClient, to,
                  std::vector<uint8_t>(data, data + length)};
        std::vector<Pending> behind;
        // Takes out the earlier held datagram so that it follows the current one: if A was held
        // and B arrives, B goes first, then A. If B is held as well, A goes now and B waits for
        // the next.
        behind.swap(held[direction]);
        if (holdBack) {
            held[direction].push_back(p);
            held[direction].back().dueMs += kHoldMaxMs;
        } else {
            schedule(p);
        }
        // A held datagram's duplicate is not held, so one copy leaves ahead of the other.
        if (twice) schedule(p);
        for (auto& h : behind) {
            // Replaces the 20 ms deadline, which would otherwise keep the datagram waiting
            // although its successor has arrived.
            h.dueMs = NowMs();
            schedule(std::move(h));
        }
    }

    void releaseDue() {
        const int64_t now = NowMs();
        for (auto& list : held) {
            if (!list.empty() && list.front().dueMs <= now) {
                for (auto& h : list) send(h);
                list.clear();
            }
        }
        // Compacts the list in place, keeping the order of what stays: with entries 0 and 2 due
        // out of four, 1 and 3 move to 0 and 1 and the size becomes 2.
        size_t kept = 0;
        for (size_t i = 0; i < pending.size(); ++i) {
            if (pending[i].dueMs <= now) {
                send(pending[i]);
            } else {
                if (kept != i) pending[kept] = std::move(pending[i]);
                ++kept;
            }
        }
        pending.resize(kept);
    }

    int upstreamFor(const sockaddr_in& client) {
        for (const auto& u : upstreams) {
            if (SameAddress(u.client, client)) return u.socket;
        }
        int fd = OpenUdp(0);
        // Connecting makes the kernel accept only the server's datagrams on this socket and lets
        // send() work without an address.
        if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
            std::perror("relay connect");
            std::abort();
        }
        upstreams.push_back({client, fd});
        return fd;
    }

    void run() {
        std::vector<uint8_t> buffer(kMaxDatagram);
        std::vector<pollfd> fds;
        while (!stop.load()) {
            // Rebuilt every round because upstreams may have grown. Entry 0 is the front socket
            // and entry i belongs to upstreams[i - 1]; a client added during the round is polled
            // from the next one.
            fds.clear();
            fds.push_back({front, POLLIN, 0});
            for (const auto& u : upstreams) fds.push_back({u.socket, POLLIN, 0});
            const int ready = poll(fds.data(), fds.size(), kPollMs);
            if (ready > 0) {
                for (size_t i = 0; i < fds.size(); ++i) {
                    if (!(fds[i].revents & POLLIN)) continue;
                    sockaddr_in from{};
                    socklen_t fromLength = sizeof from;
                    const ssize_t n =
                        recvfrom(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
                    // Covers a socket that had nothing to read after all and errors such as a
                    // refused connection. An empty datagram gives 0 and is still relayed.
                    if (n < 0) continue;
                    if (i == 0) {
                        relay(kToServer, buffer.data(), static_cast<size_t>(n), upstreamFor(from),
                              server);
                    } else {
                        const Upstream u = upstreams[i - 1];
                        relay(kToClient, buffer.data(), static_cast<size_t>(n), front, u.client);
                    }
                }
            }
            releaseDue();
        }
    }
};

UdpRelay::UdpRelay(uint16_t serverPort, const Impairments& impairments) : state_(new State) {
    State& s = *state_;
    s.impairments = impairments;
    s.random.seed(impairments.seed);
    s.server.sin_family = AF_INET;
    s.server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.server.sin_port = htons(serverPort);
    s.front = OpenUdp(0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(s.front, reinterpret_cast<sockaddr*>(&bound), &length);
    s.port = ntohs(bound.sin_port);
    // Started last, since run() uses the sockets and settings above without a lock. The reference
    // stays valid because State lives on the heap until after the join.
    s.thread = std::thread([&s] { s.run(); });
}

// The thread is joined before the sockets are closed, so it never polls a closed descriptor.
// Datagrams still held or pending are discarded.
UdpRelay::~UdpRelay() {
    state_->stop.store(true);
    state_->thread.join();
    close(state_->front);
    for (const auto& u : state_->upstreams) close(u.socket);
}

uint16_t UdpRelay::port() const {
    return state_->port;
}

// Replaces the direction's earlier rule together with whatever count it had left.
void UdpRelay::dropMatching(Direction direction, Match match, int count) {
    std::lock_guard<std::mutex> guard(state_->ruleLock);
    state_->rules[direction].match = std::move(match);
    state_->rules[direction].count = count;
}

uint64_t UdpRelay::dropped(Direction direction) const {
    return state_->dropped[direction].load();
}

// The socket is closed again so that the caller's server can bind the port; 0 means the port could
// not be read.
uint16_t FreeUdpPort() {
    const int fd = OpenUdp(0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const uint16_t port = getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0
                              ? ntohs(address.sin_port)
                              : 0;
    close(fd);
    return port;
}

}  // namespace nrx_test
