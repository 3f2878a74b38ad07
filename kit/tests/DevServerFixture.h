// The kit's REST client against a development transfer server started for the test:
// sessions on it, its fault hooks and the requests it received.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DevServerProcess.h"
#include "TestTls.h"
#include "rest/CHttpSession.h"
#include "rest/RestJson.h"

namespace kittest {

// One API request as the server received it.
struct Received {
    std::string method;
    std::string path;  // with the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int clientPort = 0;  // of the connection it came on
    // Headers whose names start with "x-us-", "accept-language", "time-zone" or
    // "content-type", as "name:value" in arrival order (names lower case).
    std::vector<std::string> KitHeaders() const;
};

class DevServerTest : public ::testing::Test {
protected:
    explicit DevServerTest(nrx::test::DevServerConfig config = {});

    // A new session on the server (https when the server speaks TLS; then it trusts the
    // test CA). Not activated.
    std::unique_ptr<Norix::CHttpSession> NewSession(const std::string& host = "127.0.0.1");
    // session activated as the default user.
    void Activate(Norix::CHttpSession& session, const std::string& token = "demo-token");

    // The next count calls of a route (a pattern such as "files/{id}", or "files/{id}?name"
    // for its calls that carry the query parameter name) answer an errno, answer a text, or
    // wait before their own answer.
    void FaultErrno(const std::string& method, const std::string& route, int count, int errnoValue);
    void FaultBody(const std::string& method, const std::string& route, int count,
                   const std::string& body);
    void FaultDelay(const std::string& method, const std::string& route, int count, int delayMs);
    // The server's record of a segment: 2 says the sender uploaded it.
    void SetUploadState(const std::string& segmentId, int state);
    std::vector<Received> Requests();
    // The requests received since the last call of Requests or Since.
    std::vector<Received> Since();

    // A package of count files created through the session; its id.
    std::string CreatePackage(Norix::CHttpSession& session, int count,
                              const std::string& firstRemotePath = std::string());
    // The ids of a package's files, in the server's order.
    std::vector<std::string> FileIdsOf(Norix::CHttpSession& session, const std::string& pkgId);

    nrx::test::DevServerProcess server;

private:
    void AddFault(const std::string& method, const std::string& route, int count, cJSON* fault);

    size_t seen_ = 0;
    std::unique_ptr<Norix::CHttpSession> hooks_;
};

// File entities owned together with the list of pointers to them.
struct Entities {
    explicit Entities(int count);
    std::vector<Norix::NRXFileEntity_t> files;
    Norix::NRXFileEntityList list;
};

}  // namespace kittest
