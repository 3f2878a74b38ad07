// The local API in front of its handlers: one front door (Host, Origin), then the route
// table with its guards, the preflight answer and the answer for paths without a route.
// Everything here works on request records, without sockets.
#pragma once

#include <QStringList>
#include <functional>
#include <vector>

#include "httpd/Admission.h"
#include "httpd/ApiContext.h"
#include "httpd/ApiRequest.h"
#include "httpd/Route.h"

class OriginAllowList;

class ApiRouter {
public:
    // 0 when the key passes, else the refusal code.
    using KeyCheck = std::function<int(const ApiContext& context, const QByteArray& key)>;

    // `context` is what the key check and every handler act on; its portal decides the
    // portal guard. `origins` must outlive the router. A later route with the same method and
    // path replaces an earlier one.
    ApiRouter(const std::vector<Route>& routes, ApiContext context, KeyCheck checkKey,
              OriginAllowList* origins);

    // The names under which the server may be addressed (besides 127.0.0.1 and localhost)
    // and the port it listens on; the Host header must name one of them with that port.
    void SetServerAddress(const QStringList& extraHostNames, int port);

    ApiReply ServeHTTP(connection_info_struct& request);

    Admission& admission() { return admission_; }

private:
    struct Origin {
        bool present = false;
        QString value;  // normalised; empty for "null" or a malformed one
    };

    const Route* Find(HttpMethod method, const QByteArray& path) const;
    bool PathAsksUser(const QByteArray& path) const;
    bool HostIsServer(const connection_info_struct& request) const;
    bool MayActFor(const std::optional<QString>& server, const QString& origin) const;
    ApiReply RunRoute(const Route& route, const connection_info_struct& request);
    ApiReply Unrouted(const connection_info_struct& request);
    int CheckKey(const connection_info_struct& request) const;

    std::vector<Route> routes_;
    ApiContext context_;
    KeyCheck checkKey_;
    OriginAllowList* origins_;
    Admission admission_;
    QStringList hostNames_;
    int port_ = 0;
};

// The reply headers: content type and charset, the page's own origin echoed (with
// credentials) only when it is allowed, the methods and headers the API takes, Vary: Origin.
HeaderList ReplyHeaders(const QString& allowedOrigin);
// 403 with the not-authenticated reply and no cross-origin headers: a request the front
// door turns away, which a foreign page therefore cannot read.
ApiReply RefusedReply();
