// Plain HTTP toward a development server from a test: the test hooks' request log and
// faults, and packages made straight through the API, so client tests can set the scene
// and read what the client sent.
#pragma once

#include "DevServerProcess.h"

#include <cjson/cJSON.h>

#include <string>
#include <utility>
#include <vector>

namespace nrx::test {

struct LoggedRequest {
    std::string method;
    std::string path;                                          // with the query
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    int clientPort = 0;  // of the connection it came on

    // The value of a header (case-insensitive name); empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

class DevServerHttp {
public:
    explicit DevServerHttp(const DevServerProcess& server, std::string token = "demo-token");

    // The reply body; empty when the exchange failed.
    std::string Send(const std::string& method, const std::string& path,
                     const std::string& body = {}) const;
    // API requests received so far, oldest first, without the hooks' own.
    std::vector<LoggedRequest> Requests() const;
    // How many API requests so far had part in their path.
    int RequestsTo(const std::string& part) const;
    // The last API request received.
    LoggedRequest LastRequest() const;
    // The next `count` calls of `route` answer `fault` (a JSON object's members, e.g.
    // "\"errno\": 163" or "\"body\": \"<html>\"").
    void AddFault(const std::string& method, const std::string& route, const std::string& fault,
                  int count = 1) const;
    // A package of `files` plain files ("f0".."fN", 10 bytes each) in project "p1"; its id.
    std::string CreatePackage(int files) const;

private:
    std::string base_;
    std::string token_;
};

}  // namespace nrx::test
