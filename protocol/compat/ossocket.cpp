/*
 * Wraps send, recv and poll so that callers see neither a signal nor a momentarily full queue as a
 * failure: the transfer calls loop, while the waits return 0 early and leave waiting again to the
 * caller.
 */
#include "compat/ossocket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "compat/ostime.h"
#include "zelt_log.h"

bool LastErrAgainOrInterupt() {
    return errno == EINTR || errno == EAGAIN;
}

ssize_t sock_send(int socket, const void* data, size_t length, int flags) {
    for (;;) {
        ssize_t n = send(socket, data, length, flags);
        // A short count is returned as it is; the loop never sends the rest.
        if (n >= 0) return n;
        if (LastErrAgainOrInterupt()) {
            ZLOG_DEBUG("send error: %s\n", strerror(errno));
        } else if (errno == ENOBUFS) {
            TimeDelay(10);
        } else {
            return n;
        }
    }
}

ssize_t sock_recv(int socket, void* buffer, size_t size, int flags) {
    for (;;) {
        ssize_t n = recv(socket, buffer, size, flags);
        if (n >= 0 || !LastErrAgainOrInterupt()) return n;
    }
}

int32_t sock_wait_readable(const int* sockets, int32_t count, int32_t timeoutMs, bool* ready) {
    if (count < 1 || count > kSockWaitMax) {
        errno = EINVAL;
        return -1;
    }
    struct pollfd fds[kSockWaitMax];
    for (int32_t i = 0; i < count; i++) {
        fds[i] = {sockets[i], POLLIN, 0};
        // Cleared before poll, so a time-out, signal or error leaves no stale flag.
        ready[i] = false;
    }
    int n = poll(fds, static_cast<nfds_t>(count), timeoutMs);
    if (n < 0) return errno == EINTR ? 0 : -1;
    // POLLERR counts as readable, so that the caller's next receive collects the pending error.
    for (int32_t i = 0; i < count; i++) ready[i] = (fds[i].revents & (POLLIN | POLLERR)) != 0;
    return n;
}

int32_t sock_wait_writable(int socket, int32_t timeoutMs) {
    struct pollfd fd = {socket, POLLOUT, 0};
    int n = poll(&fd, 1, timeoutMs);
    if (n < 0) return errno == EINTR ? 0 : -1;
    return n > 0 ? 1 : 0;
}
