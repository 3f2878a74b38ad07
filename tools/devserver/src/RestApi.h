// The transfer server's REST API under "/norix/api/v1/": one handler per route, each
// reading its request into records, calling the catalog and writing the answer.
// Every route but login needs a known "x-us-token".
#pragma once

#include <cstdint>
#include <string>

#include "Accounts.h"
#include "Catalog.h"
#include "HttpServer.h"
#include "Json.h"

namespace devserver {

struct RestSettings {
    std::string zeltHost;  // empty: clients use the address they reached us at
    int udpPort = 0;
    int wsPort = 0;
    uint64_t maxBitrate = 0;
};

class RestApi {
public:
    struct Call;
    using Handler = HttpResponse (RestApi::*)(const Call&);
    struct Route {
        const char* method;
        const char* pattern;
        Handler handler;
    };

    RestApi(Catalog& catalog, const Accounts& accounts, RestSettings settings);

    // The route for a path relative to the API root; null when none has that shape and
    // method.
    static const Route* Find(const std::string& method, const std::string& apiPath, std::string* id,
                             bool* pathKnown);
    // True when some route has this pattern (and this method, unless it is empty).
    static bool HasRoute(const std::string& method, const std::string& pattern);

    // Where clients reach the protocol peers; set before requests are served.
    void SetPeerPorts(int udpPort, int wsPort);

    // Runs on connection threads, several at once.
    HttpResponse Handle(const HttpRequest& request, const std::string& apiPath);

private:
    HttpResponse Login(const Call& call);
    HttpResponse Acknowledge(const Call& call);
    HttpResponse ActiveApp(const Call& call);
    HttpResponse CurrentUser(const Call& call);
    HttpResponse KeepAlive(const Call& call);
    HttpResponse CreatePackage(const Call& call);
    HttpResponse CreateDownloadPackage(const Call& call);
    HttpResponse DeletePackages(const Call& call);
    HttpResponse DeletePackage(const Call& call);
    HttpResponse AddFiles(const Call& call);
    HttpResponse ListFiles(const Call& call);
    HttpResponse GetPackage(const Call& call);
    HttpResponse ResetDownloads(const Call& call);
    HttpResponse GetProject(const Call& call);
    HttpResponse GetPermissions(const Call& call);
    HttpResponse GetFiles(const Call& call);
    HttpResponse GetFile(const Call& call);
    HttpResponse OpenTransfer(const Call& call);
    HttpResponse ReportTransferError(const Call& call);

    static const Route kRoutes[];

    Catalog& catalog_;
    const Accounts& accounts_;
    RestSettings settings_;
};

}  // namespace devserver
