// The routes that carry a desktop session as the web page sees it: which client this is,
// activation, the keep-alive poll and the end of the session.
#pragma once

#include <vector>

#include "httpd/Route.h"

// GET app: the application type and the core's, kit's and protocol's versions.
ApiReply HandleGetAppInfo(const connection_info_struct& request);

std::vector<Route> SessionRoutes();
