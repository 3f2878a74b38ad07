// The routes through which the web page reads and changes the client's settings.
#pragma once

#include <vector>

#include "httpd/Route.h"

// "error" and the twenty settings.
ApiReply HandleGetOptions(const ApiContext& context, const connection_info_struct& request);
// Calls the setter of every setting given, in a fixed order; answers the last one's code.
ApiReply HandleSetOptions(const ApiContext& context, const connection_info_struct& request);

std::vector<Route> SettingsRoutes();
