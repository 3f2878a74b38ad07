// The UDP protocol peer: a zelt listener (backend 0) that takes each segment transfer a
// client starts, lets it in only with the segment's authentication value, moves its bytes
// through SegmentCallbacks and marks the segment uploaded when an upload completes.
//
// Threads: the backend's listen thread (handshakes, authentication), one accepting thread
// that polls for new transfers, and one thread per accepted transfer that waits for its
// end and closes it.
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "SegmentStore.h"
#include "zelt/zelt.h"

namespace devserver {

class UdpPeer {
public:
    // The store must outlive the peer.
    explicit UdpPeer(SegmentStore& store);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    // Listens on host:port (an IPv4 address; port 0: any free port). Throws
    // std::runtime_error when it cannot. Called once.
    void Start(const std::string& host, int port);
    // Ends every transfer (their clients are told; an unfinished upload keeps its resume
    // bitmap), closes the listener and joins the threads. Idempotent.
    void Stop();
    // The bound port; 0 before Start.
    int Port() const { return port_; }

private:
    struct Transfer {
        std::thread thread;
        bool ended = false;  // under mutex_
    };

    static int32_t Authenticate(ZeltHandle* child, const uint8_t* data, int32_t length);
    void AcceptLoop();
    void Serve(ZeltHandle* child, Transfer* transfer);
    // Joins the threads of transfers that have ended.
    void ReapEnded();

    SegmentStore& store_;
    const ZeltIOCallbacks callbacks_;
    ZeltHandle* listener_ = nullptr;
    int port_ = 0;
    std::thread acceptThread_;
    std::mutex mutex_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
    std::list<Transfer> transfers_;
};

}  // namespace devserver
