// The routes through which the web page reads and changes the client's settings.
#pragma once

#include <vector>

#include "httpd/Route.h"

// "error" and the twenty settings.
ApiReply HandleGetOptions(const ApiContext& context, const connection_info_struct& request);
// Answers 2 and stores nothing when a given value is not one its setter takes as it is (another
// JSON type, not whole, out of range); else calls the setter of every setting given, in a
// fixed order, and answers the last one's code.
ApiReply HandleSetOptions(const ApiContext& context, const connection_info_struct& request);

std::vector<Route> SettingsRoutes();
