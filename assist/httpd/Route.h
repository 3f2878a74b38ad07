// One row of the local API's route table: method, path, the guards the frame applies before
// the handler, and the handler.
#pragma once

#include "httpd/ApiContext.h"
#include "httpd/ApiRequest.h"

#include <optional>

enum RouteGuard : unsigned {
    kGuardActivation = 1u << 0,  // refused with 10 while an activation runs, before counting
    kGuardBusy = 1u << 1,        // counted against the limit of requests in flight (8 when full)
    kGuardKey = 1u << 2,         // the `active-key` header must pass the key check
    kGuardPortal = 1u << 3,      // refused with 17 while there is no gate portal
    kGuardActivates = 1u << 4,   // runs as the one activation at a time (10 when one runs)
    kGuardAsksUser = 1u << 5,    // a page origin not on the list may be allowed by the user
};

// Every handler returns its whole reply; the frame has already applied the route's guards.
using RouteHandler = ApiReply (*)(const ApiContext& context, const connection_info_struct& request);

// The origin ("scheme://host[:port]") of the server a request acts for, read from the
// request (empty when what it names is no server); nothing when its body is no JSON object,
// which the route refuses without acting.
using RouteServer = std::optional<QString> (*)(const connection_info_struct& request);

struct Route {
    HttpMethod method;
    const char* path;
    unsigned guards;
    RouteHandler handler;
    // Set on a route that acts for a server: only that server's own page may call it, so a
    // caller without a page origin (a local process, a sandboxed page) or another server's
    // page is turned away before anything is asked or done. A body that names nothing reaches
    // the route from an allowed page only, and the user is never asked about it.
    RouteServer actsFor = nullptr;
};
