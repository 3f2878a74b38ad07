// Socket calls of the protocol with their retries, and readiness waits. Readiness uses
// poll(), so descriptors above FD_SETSIZE work. Stateless; callable from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

// send() until it succeeds: retried at once on EINTR or EAGAIN, after 10 microseconds on
// ENOBUFS. Returns the bytes sent or a negative result for any other error (errno kept).
ssize_t sock_send(int socket, const void* data, size_t length, int flags);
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
