/*
 * Wires the server's parts together, starts and stops them in order, and routes each HTTP request
 * by its path prefix. The HTTP listener calls Dispatch on its connection threads, and Dispatch
 * hands API requests to ServeApi, where a fault set by a test may delay or replace the real
 * answer. The protocol peers share the segment store with the rest. Start brings the peers up
 * before the listener because the API announces their ports, and Stop ends pending delays before
 * it joins threads.
 */
#include "DevServer.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Answers.h"
#include "ServerErrno.h"

namespace devserver {

namespace {

const std::string kApiRoot = "/norix/api/v1/";
const std::string kHookRoot = "/_devserver/";

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A text shorter than the prefix compares unequal, so no length check is needed.
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Clients reach the protocol peers at the address they were given, unless the server
// listens on every address; then they use the address they reached the API at.
std::string AnnouncedHost(const std::string& host) {
    return host == "0.0.0.0" || host == "::" ? std::string() : host;
}

}  // namespace

// Members are built in the order the header declares them, so each part must be declared after
// those it is given: hooks_ takes release_, for example. The two zeros are the peer ports, unknown
// until Start sets them. The handler captures this, which is fine because http_ serves nothing
// before Start.
DevServer::DevServer(const ServerOptions& options)
    : options_(options),
      storage_(options.dataDir),
      catalog_(storage_, options.segmentSize),
      accounts_(catalog_, options.users),
      segments_(catalog_, storage_, options.segmentSalt, options.digestCheckDelayMs),
      api_(catalog_, accounts_,
           RestSettings{AnnouncedHost(options.host), 0, 0, options.maxBitrate}),
      hooks_(catalog_, segments_, release_),
      pages_(options.localApiPort),
      http_([this](const HttpRequest& request) { return Dispatch(request); }),
      udp_(segments_, ZELT_BACKEND_UDP),
      ws_(segments_, ZELT_BACKEND_WS) {}

DevServer::~DevServer() {
    Stop();
}

void DevServer::Start() {
    udp_.Start(options_.host, options_.udpPort);
    ws_.Start(options_.host, options_.wsPort);
    // A relay in front of the UDP peer (a lossy link in tests) is named instead of it.
    api_.SetPeerPorts(options_.udpAnnouncePort != 0 ? options_.udpAnnouncePort : udp_.Port(),
                      ws_.Port());
    HttpConfig config;
    config.host = options_.host;
    config.port = options_.restPort;
    if (!options_.tlsCert.empty()) {
        // Certificate and key are read before the listener starts, so an unreadable file makes
        // Start throw with no HTTP port open.
        config.certPem = ReadWholeFile(options_.tlsCert);
        config.keyPem = ReadWholeFile(options_.tlsKey);
    }
    http_.Start(config);
}

void DevServer::Stop() {
    {
        // Set under the lock, so a Delay that has just tested the flag cannot miss the signal.
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    // Joins the connection threads; a request still held in Delay would keep it waiting if the
    // signal had not gone out first.
    http_.Stop();
    udp_.Stop();
    ws_.Stop();
    // After the peers: no upload completes any more.
    segments_.StopDigestChecks();
}

void DevServer::Delay(int64_t ms) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    // The predicate ignores spurious wake-ups, and stopping_ is not cleared again, so after Stop
    // this returns at once.
    stopSignal_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// Runs on several connection threads at once. Exceptions are turned into an answer here because
// the caller is a C library's callback, which they must not pass through.
HttpResponse DevServer::Dispatch(const HttpRequest& request) {
    try {
        if (StartsWith(request.path, kApiRoot)) {
            // The handlers get the path without its root: "/norix/api/v1/x" arrives as "x".
            return ServeApi(request, request.path.substr(kApiRoot.size()));
        }
        if (options_.testHooks && StartsWith(request.path, kHookRoot)) {
            return hooks_.Handle(request, request.path.substr(kHookRoot.size()));
        }
        if (WebPages::Owns(request.path)) return pages_.Handle(request);
        if (ReleaseInfo::Owns(request.path)) return release_.Handle(request);
        return ErrnoAnswer(SRV_E_NO_ROUTE);
    } catch (const std::exception& error) {
        fprintf(stderr, "nrx-devserver: %s %s failed: %s\n", request.method.c_str(),
                request.path.c_str(), error.what());
        return ErrnoAnswer(SRV_E_STORAGE);
    }
}

HttpResponse DevServer::ServeApi(const HttpRequest& request, const std::string& apiPath) {
    if (options_.testHooks) {
        // Recorded before any fault is applied, so requests that a fault answers are recorded too.
        hooks_.Record(request);
        std::string id;
        bool pathKnown = false;
        if (const RestApi::Route* route = RestApi::Find(request.method, apiPath, &id, &pathKnown)) {
            // Faults are looked up by route pattern, so a request that matches no route cannot
            // take one.
            if (std::optional<Fault> fault = hooks_.TakeFault(request, route->pattern)) {
                // The delay comes first and combines with either answer below. A fault with a
                // delay alone goes on to the real API; if both an errno and a body are set, the
                // errno wins.
                if (fault->delayMs > 0) Delay(fault->delayMs);
                if (fault->errnoValue) return ErrnoAnswer(*fault->errnoValue);
                if (fault->body) {
                    // The status stays at the default 200, so the client sees a success whose body
                    // is declared as HTML instead of JSON.
                    HttpResponse answer;
                    answer.body = *fault->body;
                    answer.contentType = "text/html";
                    return answer;
                }
            }
        }
    }
    return api_.Handle(request, apiPath);
}

}  // namespace devserver
