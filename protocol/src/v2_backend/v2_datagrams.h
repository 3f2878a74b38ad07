// Datagrams taken off a socket in batches: one system call takes up to kMessageBatch
// messages, each one datagram or, on a socket that receives coalesced runs
// (sock_receive_coalesced), a run of equal datagrams of one source; receive() hands them
// out where they lie in the batch's own buffers (no copy), at most kDatagramBatch at a time,
// and calls the system again only once every datagram of the last call is handed out. A
// datagram's bytes stay put, and may be changed in place (deciphered), until the next
// receive(). Used by the receiving loops (the client receiver and the listener); owned and
// used by one thread.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "zsys/ossocket.h"

constexpr int kDatagramBatch = 32;
constexpr int kMessageBatch = 32;
constexpr size_t kMessageBytes = 65536;  // a coalesced run is at most one IPv4 packet's size

struct DatagramBatch {
    uint8_t* datagrams[kDatagramBatch];
    size_t lengths[kDatagramBatch];
    sockaddr_in from[kDatagramBatch];

    DatagramBatch();
    // The next datagrams from `socket`, at most kDatagramBatch, with their sources when
    // `withSources`. The count (0 when a message held only a datagram longer than the
    // buffer, which is dropped), or -1 (errno kept; EAGAIN: nothing waited).
    int receive(int socket, bool withSources);

    // Hands the datagrams waiting on `socket` to take(index) (index into datagrams, lengths
    // and from) until at least `most` are out or the socket has no more. It stops only once
    // the last system call's datagrams are all out: one left in the batch would wait until
    // the socket's next datagram woke its reader, which for a transfer's last blocks means
    // until the peer sends them again. The count, or -1 on a failed receive (errno kept;
    // never for EAGAIN or EINTR).
    template <typename Take>
    int drain(int socket, bool withSources, int most, Take&& take) {
        int drained = 0;
        while (drained < most || next_ < taken_) {
            const int n = receive(socket, withSources);
            if (n < 0) return LastErrAgainOrInterupt() ? drained : -1;
            for (int i = 0; i < n; ++i) take(i);
            drained += n;
        }
        return drained;
    }

private:
    uint8_t messages_[kMessageBatch][kMessageBytes];
    uint8_t* buffers_[kMessageBatch];
    size_t messageLengths_[kMessageBatch];
    sockaddr_in messageFrom_[kMessageBatch];
    uint16_t segments_[kMessageBatch];
    int taken_ = 0;      // messages of the last call
    int next_ = 0;       // the message being handed out
    size_t offset_ = 0;  // where in it
};
