// The transfer server's REST client: one connection (RestConnection) and the three groups of
// calls made on it, sign-in (RestSignIn), packages (RestPackages) and files (RestFiles).
// The client's exchanges share one libcurl connection cache, so a request goes out on a
// kept-alive connection to the server when one is free and costs one round trip.
//
// Threading: as its parts say; requests may come from several threads at once once the
// activation requests have returned. Ownership: the client owns its connection; each group
// of calls borrows it, and the packages borrow the signed-in user, for the client's life.
#pragma once

#include <string>

#include "rest/RestConnection.h"
#include "rest/RestFiles.h"
#include "rest/RestPackages.h"
#include "rest/RestSignIn.h"

namespace Norix {

class CHttpSession : public RestConnection,
                     public RestSignIn,
                     public RestPackages,
                     public RestFiles {
protected:
    // scheme is "http" or "https"; the base URL is scheme://host:port.
    CHttpSession(const char* scheme, std::string host, std::string address, int port)
        : RestConnection(scheme, std::move(host), std::move(address), port),
          RestSignIn(Connection()),
          RestPackages(Connection(), GetCurrentUserSession()),
          RestFiles(Connection()) {}

private:
    // The groups of calls take the connection part, never a copy of themselves.
    RestConnection& Connection() { return *this; }
};

// Plain HTTP to http://host:port.
class CHttpSessionConnect : public CHttpSession {
public:
    CHttpSessionConnect(std::string host, std::string address, int port)
        : CHttpSession("http", std::move(host), std::move(address), port) {}
};

// HTTPS to https://host:port.
class CHttpsSessionConnect : public CHttpSession {
public:
    CHttpsSessionConnect(std::string host, std::string address, int port)
        : CHttpSession("https", std::move(host), std::move(address), port) {}
};

}  // namespace Norix
