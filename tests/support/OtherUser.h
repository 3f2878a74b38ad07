// Sockets of another OS user of this machine, for tests of what the program lets other local
// users do. A forked child switches to that user (so the tests must run as root) and makes
// the socket; the kernel then lists that user as its owner, whoever uses it afterwards.
#pragma once

#include <sys/types.h>

namespace nrx::test {

// "nobody", a user the tests do not run as.
constexpr uid_t kOtherUser = 65534;

// Whether this process may switch to other users.
bool CanSwitchUsers();

// A TCP socket, not yet connected, made by a process of `uid` and handed over to the caller,
// who closes it; -1 when it could not be made.
int SocketAs(uid_t uid);
// The same, connected to 127.0.0.1:`port`.
int ConnectAs(uid_t uid, int port);

// A free port of 127.0.0.1 that a process of `uid` listens on for the life of this object.
class PortHeldAs {
public:
    explicit PortHeldAs(uid_t uid);
    ~PortHeldAs();
    PortHeldAs(const PortHeldAs&) = delete;
    PortHeldAs& operator=(const PortHeldAs&) = delete;

    // 0 when the port could not be had.
    int port() const { return port_; }

private:
    pid_t child_ = -1;
    int control_ = -1;
    int port_ = 0;
};

// Connections to 127.0.0.1:`port` opened by a process of `uid` at `perSecond` a second, each
// closed a few milliseconds later, from construction until Stop (at most `seconds`).
class ConnectFloodAs {
public:
    ConnectFloodAs(uid_t uid, int port, int perSecond, int seconds);
    ~ConnectFloodAs();
    ConnectFloodAs(const ConnectFloodAs&) = delete;
    ConnectFloodAs& operator=(const ConnectFloodAs&) = delete;

    // Ends the flood; how many connections it opened (-1 when it could not run).
    long Stop();

private:
    pid_t child_ = -1;
    int control_ = -1;
    long opened_ = -1;
};

}  // namespace nrx::test
