// A protocol peer: a zelt server (UDP or WebSocket) that takes each segment transfer a
// client starts, lets it in only with the segment's authentication value, moves its bytes
// through SegmentCallbacks and marks the segment uploaded when an upload completes: a UDP
// upload when its receiver says every block is written, before the client hears it is
// complete; a WebSocket upload when its bytes cover the segment, or when its transfer ends.
// The segment that completes a file with a digest is recorded when the file's check ends,
// after its client has heard (SegmentStore::MarkUploaded).
//
// Threads: the backend's own (UDP: the listen thread and the handshake thread, where authentication
// runs; WebSocket: the service thread), one accepting thread, and one thread per accepted
// transfer that waits for its end and closes it.
#pragma once

#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "SegmentCallbacks.h"
#include "SegmentStore.h"
#include "zelt/zelt.h"

namespace devserver {

class ProtocolPeer {
public:
    // The store must outlive the peer. `backend`: ZELT_BACKEND_UDP or ZELT_BACKEND_WS.
    ProtocolPeer(SegmentStore& store, int32_t backend);
    ~ProtocolPeer();
    ProtocolPeer(const ProtocolPeer&) = delete;
    ProtocolPeer& operator=(const ProtocolPeer&) = delete;

    // Listens on host:port (port 0: any free port). Throws std::runtime_error when it
    // cannot. Called once.
    void Start(const std::string& host, int port);
    // Ends every transfer (their clients are told; an unfinished upload keeps its resume
    // bitmap), closes the server and joins the threads. Idempotent.
    void Stop();
    // The bound port; 0 before Start.
    int Port() const { return port_; }

private:
    struct Transfer {
        std::thread thread;
        ZeltHandle* handle = nullptr;  // under mutex_; null once closed
        bool ended = false;            // under mutex_
    };

    static int32_t Authenticate(ZeltHandle* handle, const uint8_t* data, int32_t length);
    // The UDP receiver's notifier: a segment whose every block is written is recorded.
    static int32_t Received(void* source, int32_t event, void* data, void* user);
    void AcceptLoop();
    void Serve(Transfer* transfer);
    // Records a completed upload of a segment.
    void Complete(ZeltHandle* handle, const std::string& name);
    // Joins the threads of transfers that have ended.
    void ReapEnded();

    SegmentStore& store_;
    const int32_t backend_;
    SegmentAccess access_;
    const char* const label_;  // for diagnostics
    const ZeltIOCallbacks callbacks_;
    ZeltHandle* server_ = nullptr;
    int port_ = 0;
    std::thread acceptThread_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::list<Transfer> transfers_;
};

}  // namespace devserver
