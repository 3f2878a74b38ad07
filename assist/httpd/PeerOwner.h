// Who is on the other end of a loopback TCP connection: the OS user owning the client's
// socket, as the kernel's socket diagnostics (netlink) report it. Another local user can
// forge every header a request carries, but not this.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

// The owner of the socket that connected from `peer` to 127.0.0.1:`serverPort`; false when
// the kernel knows no such socket (it has closed already, or `peer` is no IPv4 address), no
// process holds it any more, or the kernel cannot be asked.
bool LoopbackPeerOwner(const sockaddr* peer, socklen_t length, uint16_t serverPort, uid_t* owner);
