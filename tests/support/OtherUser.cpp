#include "OtherUser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace nrx::test {

namespace {

// In the forked child, before anything else: only calls that are safe after a fork of a
// process with threads.
bool SwitchTo(uid_t uid) {
    const gid_t gid = uid == 0 ? 0 : 65534;
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// One byte on a Unix socket with room for a descriptor beside it.
struct DescriptorMessage {
    DescriptorMessage() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;

    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
};

bool SendSocket(int channel, int fd) {
    DescriptorMessage sent;
    cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return sendmsg(channel, &sent.message, 0) == 1;
}

int ReceiveSocket(int channel) {
    DescriptorMessage received;
    if (recvmsg(channel, &received.message, MSG_CMSG_CLOEXEC) != 1) return -1;
    const cmsghdr* header = CMSG_FIRSTHDR(&received.message);
    if (!header || header->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

void Reap(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
}

}  // namespace

bool CanSwitchUsers() {
    return geteuid() == 0;
}

int SocketAs(uid_t uid) {
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        const int fd = SwitchTo(uid) ? socket(AF_INET, SOCK_STREAM, 0) : -1;
        _exit(fd >= 0 && SendSocket(channel[1], fd) ? 0 : 1);
    }
    close(channel[1]);
    const int fd = child > 0 ? ReceiveSocket(channel[0]) : -1;
    close(channel[0]);
    if (child > 0) Reap(child);
    return fd;
}

int ConnectAs(uid_t uid, int port) {
    const int fd = SocketAs(uid);
    const sockaddr_in address = Loopback(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

PortHeldAs::PortHeldAs(uid_t uid) {
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return;
    child_ = fork();
    if (child_ == 0) {
        close(channel[0]);  // so that the test's close is the end of the channel
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        const int fd = SwitchTo(uid) ? socket(AF_INET, SOCK_STREAM, 0) : -1;
        uint16_t port = 0;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(fd, 8) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
        // Holds the port until the test closes its end.
        char done = 0;
        if (write(channel[1], &port, sizeof port) == sizeof port) {
            while (read(channel[1], &done, 1) > 0) {
            }
        }
        _exit(0);
    }
    close(channel[1]);
    control_ = channel[0];
    uint16_t port = 0;
    if (child_ > 0 && read(control_, &port, sizeof port) == sizeof port) port_ = port;
}

PortHeldAs::~PortHeldAs() {
    if (control_ >= 0) close(control_);
    if (child_ > 0) Reap(child_);
}

namespace {

// The flood's loop in the child: one connection started every 1/perSecond s, kept in a ring
// so that its handshake completes before it is closed, until the deadline or the test's end
// of `control` closes. The number of connections started goes back through `control`.
void Flood(int control, int port, int perSecond, int seconds) {
    using Clock = std::chrono::steady_clock;
    const sockaddr_in address = Loopback(port);
    const auto start = Clock::now();
    const auto step = std::chrono::microseconds(1000000 / perSecond);
    constexpr int kRing = 16;
    int ring[kRing];
    std::fill(ring, ring + kRing, -1);
    long opened = 0;
    for (long i = 0;; ++i) {
        const auto due = start + i * step;
        if (due - start > std::chrono::seconds(seconds)) break;
        pollfd stop{control, POLLIN, 0};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
        if (::poll(&stop, 1, wait.count() > 0 ? int(wait.count()) : 0) != 0) break;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ++opened;
        int& slot = ring[i % kRing];
        if (slot >= 0) close(slot);
        slot = fd;
    }
    for (const int fd : ring) {
        if (fd >= 0) close(fd);
    }
    const ssize_t written = write(control, &opened, sizeof opened);
    static_cast<void>(written);
}

}  // namespace

ConnectFloodAs::ConnectFloodAs(uid_t uid, int port, int perSecond, int seconds) {
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return;
    child_ = fork();
    if (child_ == 0) {
        close(channel[0]);
        if (SwitchTo(uid)) Flood(channel[1], port, perSecond, seconds);
        _exit(0);
    }
    close(channel[1]);
    control_ = channel[0];
}

ConnectFloodAs::~ConnectFloodAs() {
    Stop();
}

long ConnectFloodAs::Stop() {
    if (control_ < 0) return opened_;
    // A byte ends the loop (the child may have ended it already); the child answers with
    // its count and ends.
    const char stop = 1;
    send(control_, &stop, 1, MSG_NOSIGNAL);
    long opened = 0;
    if (read(control_, &opened, sizeof opened) == sizeof opened) opened_ = opened;
    close(control_);
    control_ = -1;
    if (child_ > 0) Reap(child_);
    return opened_;
}

}  // namespace nrx::test
