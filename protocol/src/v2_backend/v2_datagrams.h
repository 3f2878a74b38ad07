// Datagrams taken off a socket in batches: one system call fills up to kDatagramBatch
// blocks, each holding one datagram as it arrived. Used by the receiving loops (the
// client receiver and the listener); owned and used by one thread.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "v2_backend/v2_packet.h"

constexpr int kDatagramBatch = 32;

struct DatagramBatch {
    ZeltBlock blocks[kDatagramBatch];
    size_t lengths[kDatagramBatch];  // real sizes: above kMaxDatagram when cut short
    sockaddr_in from[kDatagramBatch];
    uint8_t* buffers[kDatagramBatch];

    DatagramBatch();
    // Receives what is waiting on `socket`, at most kDatagramBatch datagrams, with their
    // sources when `withSources`. The count, or -1 (errno kept; EAGAIN: nothing waited).
    int receive(int socket, bool withSources);
};
