// Fault routes for tests, under "/_devserver/", served only with --test-hooks:
//   POST faults                        {"route", "method"?, "query"?, "count"?, "errno" | "body",
//   "delay_ms"?} POST segments/{id}/upload_state    {"upload_state"} POST handshake_refusal
//   {"status", "count"?}   (status 0 clears) GET  requests                      the API requests
//   received, oldest first, each with the port of the client's connection it came on
//   POST release                       {"answer"}: the update document's answer (ReleaseInfo.h)
// A fault makes the next `count` (default 1) calls of a route wait `delay_ms`, then
// answer the errno or the body (any text, sent as text/html) instead of the route's own
// answer; with neither, the route answers normally after the wait. With "query", only calls
// that carry that query parameter count (two requests of one route told apart).
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "Catalog.h"
#include "HttpServer.h"
#include "ReleaseInfo.h"
#include "SegmentStore.h"

namespace devserver {

struct Fault {
    std::string method;  // empty: any method
    std::string route;   // a route pattern, e.g. "files/{id}/transfer"
    std::string query;   // a query parameter the call must carry; empty: any call
    int remaining = 1;
    int64_t delayMs = 0;
    std::optional<int> errnoValue;
    std::optional<std::string> body;
};

class TestHooks {
public:
    TestHooks(Catalog& catalog, SegmentStore& segments, ReleaseInfo& release);

    // Keeps a copy of an API request for the request list (the latest 10000).
    void Record(const HttpRequest& request);
    // Uses up one call of the oldest fault set for this route and the request, if any.
    std::optional<Fault> TakeFault(const HttpRequest& request, const std::string& route);

    // Serves a hook route; `hookPath` is relative to "/_devserver/".
    HttpResponse Handle(const HttpRequest& request, const std::string& hookPath);

private:
    HttpResponse AddFault(const HttpRequest& request);
    HttpResponse SetUploadState(const HttpRequest& request, const std::string& id);
    HttpResponse SetHandshakeRefusal(const HttpRequest& request);
    HttpResponse ListRequests();
    HttpResponse SetReleaseAnswer(const HttpRequest& request);

    Catalog& catalog_;
    SegmentStore& segments_;
    ReleaseInfo& release_;
    std::mutex mutex_;
    std::list<Fault> faults_;
    std::deque<HttpRequest> requests_;
};

}  // namespace devserver
