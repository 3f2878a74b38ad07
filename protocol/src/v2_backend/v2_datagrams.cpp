/*
 * Refills a batch of messages with one system call, then cuts each into datagrams handed out as
 * pointers into the batch; next_ and offset_ keep the place between calls.
 */
#include "v2_backend/v2_datagrams.h"

#include <algorithm>

#include "zsys/ossocket.h"

DatagramBatch::DatagramBatch() {
    for (int i = 0; i < kMessageBatch; ++i) buffers_[i] = messages_[i];
}

int DatagramBatch::receive(int socket, bool withSources) {
    if (next_ >= taken_) {
        const int n =
            sock_recv_many(socket, buffers_, kMessageBytes, kMessageBatch, messageLengths_,
                           withSources ? messageFrom_ : nullptr, segments_);
        if (n < 0) return -1;
        taken_ = n;
        next_ = 0;
        offset_ = 0;
    }
    int out = 0;
    while (out < kDatagramBatch && next_ < taken_) {
        const size_t total = messageLengths_[next_];
        const size_t held = std::min(total, kMessageBytes);
        // A 3000-byte run with segment size 1400 yields 1400, 1400 and 200 bytes; segment size 0
        // means the message is one datagram.
        const size_t length =
            segments_[next_] ? std::min<size_t>(segments_[next_], total - offset_) : total;
        // A datagram longer than what the buffer held is dropped: its bytes are not all here.
        if (offset_ + length <= held) {
            datagrams[out] = messages_[next_] + offset_;
            lengths[out] = length;
            if (withSources) from[out] = messageFrom_[next_];
            ++out;
        }
        offset_ += length;
        // An empty message is handed out with length 0 and still moves on, since 0 >= 0.
        if (offset_ >= held) {
            ++next_;
            offset_ = 0;
        }
    }
    return out;
}
