#include "v2_backend/v2_datagrams.h"

#include "zsys/ossocket.h"

DatagramBatch::DatagramBatch() {
    for (int i = 0; i < kDatagramBatch; ++i) buffers[i] = blocks[i].packet;
}

int DatagramBatch::receive(int socket, bool withSources) {
    return sock_recv_many(socket, buffers, sizeof blocks[0].packet, kDatagramBatch, lengths,
                          withSources ? from : nullptr);
}
