// One HTTPS request with libcurl, verified against a given authority, for the local API tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nrx::test {

struct HttpsRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"; "Name:" removes one curl adds
    std::string body;
    bool sendBody = false;  // also for an empty body
    std::string caFile;     // the authority that must have signed the server's certificate
    long timeoutMs = 20000;
    // A TCP socket not yet connected (another OS user's, say) that the request connects and
    // goes out on instead of one of its own; the call closes it. -1: none.
    int socket = -1;
};

struct HttpsAnswer {
    int curlCode = 0;  // CURLE_OK (0) when a reply came
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the final reply, in order
    std::string body;

    // The first header of that name (any letter case), or "" when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

HttpsAnswer CallHttps(const HttpsRequest& request);

// A call of the program's local API on 127.0.0.1's `port` (by the name "localhost") with the
// session's active key, verified against the authority the program made in its data folder.
HttpsRequest LocalApiRequest(int port, const std::string& activeKey, const std::string& method,
                             const std::string& pathAndQuery, const std::string& body);

}  // namespace nrx::test
