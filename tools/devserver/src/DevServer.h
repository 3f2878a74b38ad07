// The whole server: state, REST API, test hooks, the protocol peers and the HTTP(S)
// listener, wired together.
// Requests under "/norix/api/v1/" go to the API (after any fault a test set for them),
// requests under "/_devserver/" to the test hooks when they are enabled, requests under
// "/app/" to the web pages.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "Accounts.h"
#include "Catalog.h"
#include "HttpServer.h"
#include "Options.h"
#include "ProtocolPeer.h"
#include "ReleaseInfo.h"
#include "RestApi.h"
#include "SegmentStore.h"
#include "Storage.h"
#include "TestHooks.h"
#include "WebPages.h"

namespace devserver {

class DevServer {
public:
    // Opens the data folder and the state. Throws std::runtime_error (or DbError).
    explicit DevServer(const ServerOptions& options);
    ~DevServer();

    // Starts the protocol peers, then the API that announces their ports. Throws
    // std::runtime_error.
    void Start();
    // Ends waits in progress, closes connections and transfers and joins their threads.
    // Idempotent.
    void Stop();

    int RestPort() const { return http_.Port(); }
    // The protocol peers' ports; 0 before Start.
    int UdpPort() const { return udp_.Port(); }
    int WsPort() const { return ws_.Port(); }
    SegmentStore& Segments() { return segments_; }

private:
    HttpResponse Dispatch(const HttpRequest& request);
    HttpResponse ServeApi(const HttpRequest& request, const std::string& apiPath);
    // Waits up to `ms`, or less when the server stops.
    void Delay(int64_t ms);

    const ServerOptions options_;
    Storage storage_;
    Catalog catalog_;
    Accounts accounts_;
    SegmentStore segments_;
    RestApi api_;
    ReleaseInfo release_;
    TestHooks hooks_;
    WebPages pages_;
    HttpServer http_;
    ProtocolPeer udp_;
    ProtocolPeer ws_;
    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
};

}  // namespace devserver
