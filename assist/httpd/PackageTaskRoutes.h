// The routes that create work: a package made of local files with its upload task, and an
// upload or download task for a package or files the server already holds.
#pragma once

#include <vector>

#include "httpd/Route.h"

// {"error", "pkgId"} when the package cannot be made, else the single-task reply.
ApiReply HandleNewPackage(const ApiContext& context, const connection_info_struct& request);
ApiReply HandleNewTask(const ApiContext& context, const connection_info_struct& request);

std::vector<Route> PackageTaskRoutes();
