/*
 * Takes each request through the checks on its host and page origin, then runs the matching route
 * behind the guards that route asks for. The origin checks come first and answer 403 on their own;
 * only a request that passes them reaches the key check, the admission count or a handler. Replies
 * past that point all get the same set of headers.
 */
#include "httpd/ApiRouter.h"

#include "httpd/JsonBody.h"
#include "httpd/OriginAllowList.h"

namespace {

constexpr int kNotAuthenticated = 9;
constexpr int kBusy = 8;
constexpr int kActivating = 10;
constexpr int kNoPortal = 17;

// Leaves the admitted count, or the activation, on every way out of a handler.
class ScopeExit {
public:
    explicit ScopeExit(std::function<void()> action) : action_(std::move(action)) {}
    ~ScopeExit() {
        // An empty action is allowed and does nothing; RunRoute uses that for routes that are not
        // counted.
        if (action_) action_();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    std::function<void()> action_;
};

}  // namespace

HeaderList ReplyHeaders(const QString& allowedOrigin) {
    HeaderList headers{{"Content-Type", "application/json"}, {"Accept-Charset", "utf-8"}};
    if (!allowedOrigin.isEmpty()) {
        headers.append(
            HeaderList::value_type("Access-Control-Allow-Origin", allowedOrigin.toUtf8()));
        headers.append(HeaderList::value_type("Access-Control-Allow-Credentials", "true"));
    }
    headers.append(
        HeaderList::value_type("Access-Control-Allow-Methods", "OPTIONS, POST, GET, PUT, DELETE"));
    headers.append(
        HeaderList::value_type("Access-Control-Allow-Headers", "active-key, Content-Type"));
    headers.append(HeaderList::value_type("Vary", "Origin"));
    return headers;
}

ApiReply RefusedReply() {
    ApiReply reply = ErrorReply(kNotAuthenticated);
    reply.status = 403;
    // Leaves out the Access-Control headers, so a browser does not let the page read the reply.
    reply.headers = {{"Content-Type", "application/json"}, {"Vary", "Origin"}};
    return reply;
}

ApiRouter::ApiRouter(const std::vector<Route>& routes, ApiContext context, KeyCheck checkKey,
                     OriginAllowList* origins)
    : context_(context), checkKey_(std::move(checkKey)), origins_(origins) {
    for (const Route& route : routes) {
        bool replaced = false;
        for (Route& existing : routes_) {
            if (existing.method == route.method && qstrcmp(existing.path, route.path) == 0) {
                // A later route with the same method and path takes the earlier one's place, so
                // Find never has two to choose from.
                existing = route;
                replaced = true;
            }
        }
        if (!replaced) routes_.push_back(route);
    }
}

void ApiRouter::SetServerAddress(const QStringList& extraHostNames, int port) {
    hostNames_ = QStringList{"127.0.0.1", "localhost"};
    // Lower case here matches HostIsServer, which lowers the received name before comparing.
    for (const QString& name : extraHostNames) hostNames_.append(name.toLower());
    port_ = port;
}

const Route* ApiRouter::Find(HttpMethod method, const QByteArray& path) const {
    for (const Route& route : routes_) {
        // The path must match exactly. The pointer leads into routes_ and holds only while that
        // list is unchanged.
        if (route.method == method && path == route.path) return &route;
    }
    return nullptr;
}

bool ApiRouter::PathAsksUser(const QByteArray& path) const {
    for (const Route& route : routes_) {
        // Looks at the path under any method, because a preflight arrives as OPTIONS and is never
        // matched to a route.
        if ((route.guards & kGuardAsksUser) && path == route.path) return true;
    }
    return false;
}

// A page that reached us through a name of its own (DNS rebinding) names that host here.
bool ApiRouter::HostIsServer(const connection_info_struct& request) const {
    QByteArray host;
    if (!request.HeaderAnyCase("Host", &host)) return false;
    const int colon = host.lastIndexOf(':');
    // The port is required: "localhost:8080" splits at 9 into name and port, while "localhost"
    // (-1) and ":8080" (0) are refused.
    if (colon <= 0) return false;
    bool numeric = false;
    const int port = host.mid(colon + 1).toInt(&numeric);
    if (!numeric || port != port_) return false;
    return hostNames_.contains(QString::fromUtf8(host.left(colon)).toLower());
}

// Whether the page `origin` may call a route acting for `server`: only the page of that very
// server; a request naming none (its body is no object, which the route refuses) only from a
// page allowed already, so that it asks the user nothing.
bool ApiRouter::MayActFor(const std::optional<QString>& server, const QString& origin) const {
    if (origin.isEmpty()) return false;
    if (server) return *server == origin;
    return origins_ && origins_->IsAllowed(origin);
}

int ApiRouter::CheckKey(const connection_info_struct& request) const {
    // With no key check set, each key is refused with 9.
    return checkKey_ ? checkKey_(context_, request.Header("active-key")) : kNotAuthenticated;
}

ApiReply ApiRouter::ServeHTTP(connection_info_struct& request) {
    request.origins = origins_;
    if (!HostIsServer(request)) return RefusedReply();

    QByteArray originHeader;
    const bool hasOrigin = request.HeaderAnyCase("Origin", &originHeader);
    const QString origin = OriginAllowList::OriginOf(QString::fromUtf8(originHeader));
    const Route* route =
        request.method == HttpMethod::Options ? nullptr : Find(request.method, request.url);
    // Comes before the allow-list, so a page trying to act for another server is turned away
    // without a question to the user, and even if its own origin is allowed.
    if (route && route->actsFor && !MayActFor(route->actsFor(request), origin)) {
        return RefusedReply();
    }
    if (hasOrigin && !(origins_ && origins_->IsAllowed(origin))) {
        // Only the activation may bring a new server, and only with the user's yes.
        const bool mayAsk = origins_ && PathAsksUser(request.url) && origins_->CanAsk(origin);
        if (!mayAsk) return RefusedReply();
        // A preflight passes without a question as long as one could be asked; the request that
        // follows it does the asking.
        if (request.method != HttpMethod::Options &&
            !origins_->AskOnce(origin, request.clientGone)) {
            return RefusedReply();
        }
    }

    ApiReply reply;
    if (request.method == HttpMethod::Options) {
        reply.status = 204;
    } else if (route) {
        reply = RunRoute(*route, request);
    } else {
        reply = Unrouted(request);
    }
    // Replaces whatever headers the handler set. A request without an Origin header gets no
    // Allow-Origin.
    reply.headers = ReplyHeaders(hasOrigin ? origin : QString());
    QByteArray privateNetwork;
    // Browsers send this header in the preflight when a public page calls a local address. Its
    // presence is enough; the value is not read.
    if (request.method == HttpMethod::Options && hasOrigin &&
        request.HeaderAnyCase("Access-Control-Request-Private-Network", &privateNetwork)) {
        reply.headers.append(
            HeaderList::value_type("Access-Control-Allow-Private-Network", "true"));
    }
    return reply;
}

ApiReply ApiRouter::RunRoute(const Route& route, const connection_info_struct& request) {
    // The order decides which refusal a caller sees: activating, then busy, then key, then portal.
    // A full server therefore answers 8 even to a wrong key.
    if ((route.guards & kGuardActivation) && admission_.IsActivating()) {
        return ErrorReply(kActivating);
    }
    const bool counted = route.guards & kGuardBusy;
    if (counted && !admission_.TryAdmit()) return ErrorReply(kBusy);
    // Made only after TryAdmit succeeded, so a busy refusal does not lower the count.
    ScopeExit release(counted ? std::function<void()>([this] { admission_.Release(); }) : nullptr);

    if (route.guards & kGuardKey) {
        const int code = CheckKey(request);
        if (code != 0) return ErrorReply(code);
    }
    if ((route.guards & kGuardPortal) && !context_.portal) {
        return ErrorReply(kNoPortal);
    }
    if (route.guards & kGuardActivates) {
        // The test and the set are one step, so of two activations arriving together one runs and
        // the other gets 10. The flag is cleared before the admitted place is given back, since
        // finish is destroyed before release.
        if (!admission_.StartActivating()) return ErrorReply(kActivating);
        ScopeExit finish([this] { admission_.FinishActivating(); });
        return route.handler(context_, request);
    }
    return route.handler(context_, request);
}

// A method without a route for this path: 404 for the right key, else the key's refusal.
ApiReply ApiRouter::Unrouted(const connection_info_struct& request) {
    // The key check takes a place here as well, so requests to unknown paths count towards the
    // same limit.
    if (!admission_.TryAdmit()) return ErrorReply(kBusy);
    const int code = CheckKey(request);
    admission_.Release();
    if (code != 0) return ErrorReply(code);
    ApiReply reply = ErrorReply(0);
    reply.status = 404;
    return reply;
}
