// The routes that carry a desktop session as the web page sees it: which client this is,
// activation, the keep-alive poll and the end of the session.
#pragma once

#include <vector>

#include "httpd/Route.h"

// GET app: the application type and the core's, kit's and protocol's versions.
ApiReply HandleGetAppInfo(const ApiContext& context, const connection_info_struct& request);

// The origin of the server a POST active body names ("protocol", "domain", "port"); nothing
// for a body that is no JSON object.
std::optional<QString> ActivationServer(const connection_info_struct& request);
// POST active: turns the page's sign-in into a desktop session and hands out the key for
// every later call; the session's server joins the allowed page origins.
ApiReply HandleActive(const ApiContext& context, const connection_info_struct& request);
// POST close-active: ends the session (reason 0, from the page).
ApiReply HandleCloseActive(const ApiContext& context, const connection_info_struct& request);

// POST keepalive: the page's poll: package events, task events, the tasks now transferring.
ApiReply HandleKeepAlive(const ApiContext& context, const connection_info_struct& request);

std::vector<Route> SessionRoutes();
