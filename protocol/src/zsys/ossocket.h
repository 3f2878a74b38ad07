// Socket calls of the protocol with their retries, and readiness waits. Readiness uses
// poll(), so descriptors above FD_SETSIZE work. Stateless; callable from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

// An IPv4 address from dotted text and a port; false when the text is none (or null).
bool sock_ipv4_address(const char* text, uint16_t port, struct sockaddr_in* out);
// A new UDP socket asking for a `receiveBuffer`-byte receive buffer, beyond the system's
// cap when the process may (CAP_NET_ADMIN), else up to it; -1 when no socket can be had.
int sock_udp_open(int32_t receiveBuffer);
// send() until it succeeds: retried at once on EINTR or EAGAIN, after 10 microseconds on
// ENOBUFS. Returns the bytes sent or a negative result for any other error (errno kept).
ssize_t sock_send(int socket, const void* data, size_t length, int flags);
// Sends `count` datagrams, each of `parts` iovecs in a row (a header and its payload, say),
// in one call and without blocking (sendmmsg): to `to` when it is given, else on the
// connected socket. Answers how many went out (the first `n`), or -1 when the first one
// could not (errno kept).
int32_t sock_send_many(int socket, const sockaddr* to, socklen_t toLength,
                       const struct iovec* datagrams, int32_t count, int32_t parts = 1);
// Sends `count` datagrams, each of `parts` iovecs in a row, of exactly `segmentSize` bytes
// each (the last one may be shorter) as one segmentation-offload message (UDP_SEGMENT),
// without blocking: the kernel cuts it into the same datagrams that one send each would
// make. Answers `count`, or -1 (errno kept; EIO, EINVAL or EOPNOTSUPP when the path cannot
// segment).
int32_t sock_send_segments(int socket, const sockaddr* to, socklen_t toLength,
                           const struct iovec* datagrams, int32_t count, uint16_t segmentSize,
                           int32_t parts = 1);
// Most datagrams of one sock_send_segments call.
constexpr int32_t kSegmentsMost = 64;
// Lets the kernel hand `socket` runs of equal datagrams of one source as one message
// (UDP_GRO), as a segmentation-offload sender put them on the wire or a network card
// gathered them; false when the system cannot.
bool sock_receive_coalesced(int socket);
// Receives up to `count` messages in one call and without blocking (recvmmsg): message i
// into buffers[i] (`size` bytes each), its real size into lengths[i] (larger than `size`
// when it was cut) and, when given, its source into from[i] and into segments[i] the size
// of the datagrams it joins (0: it is one datagram; see sock_receive_coalesced). Answers
// how many arrived, or -1 (errno kept; EAGAIN when none was waiting).
int32_t sock_recv_many(int socket, uint8_t* const* buffers, size_t size, int32_t count,
                       size_t* lengths, struct sockaddr_in* from, uint16_t* segments);
// recv(), retried at once on EINTR or EAGAIN. Returns recv's result.
ssize_t sock_recv(int socket, void* buffer, size_t size, int flags);

// True when the last error (errno) is EINTR or EAGAIN.
bool LastErrAgainOrInterupt();

// Most sockets one sock_wait_readable call takes.
constexpr int32_t kSockWaitMax = 64;

// Waits up to timeoutMs for any of count (1..kSockWaitMax) sockets to become readable and
// sets ready[i] for each one that is. Returns the number ready, 0 on time-out or when a
// signal cut the wait short, -1 on an error (errno kept; EINVAL for a bad count).
int32_t sock_wait_readable(const int* sockets, int32_t count, int32_t timeoutMs, bool* ready);
// Waits up to timeoutMs for one socket to become writable: 1 writable, 0 time-out or
// signal, -1 error (errno kept).
int32_t sock_wait_writable(int socket, int32_t timeoutMs);
