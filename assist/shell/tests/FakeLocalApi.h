// A stand-in for the desktop client's local HTTPS API on 127.0.0.1, for the web page's tests:
// it answers with the cross-origin headers the real one sends, records every request except
// preflights, and gives each route a canned JSON reply ({"error":0} unless set).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "HttpServer.h"

namespace nrx::test {

struct LocalApiCall {
    std::string method;
    std::string route;      // the path after "/norix/local/v1/"
    std::string activeKey;  // the "active-key" header, empty when absent
    std::map<std::string, std::string> query;
    std::string body;
};

class FakeLocalApi {
public:
    // Serves HTTPS with the test server certificate on a free port.
    FakeLocalApi();
    ~FakeLocalApi();

    int Port() const { return server_.Port(); }
    void SetReply(const std::string& method, const std::string& route, const std::string& json);
    std::vector<LocalApiCall> Calls() const;
    // The calls of one route, oldest first.
    std::vector<LocalApiCall> CallsOf(const std::string& method, const std::string& route) const;

private:
    devserver::HttpResponse Answer(const devserver::HttpRequest& request);

    mutable std::mutex mutex_;
    std::map<std::string, std::string> replies_;  // "METHOD route" -> JSON
    std::vector<LocalApiCall> calls_;
    devserver::HttpServer server_;
};

}  // namespace nrx::test
