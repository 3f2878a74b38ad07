// The routes through which the web page lists tasks, looks at one task and at a task's
// files. They only read.
#pragma once

#include <vector>

#include "httpd/Route.h"

ApiReply HandleGetPkgTasks(const ApiContext& context, const connection_info_struct& request);
ApiReply HandleGetTaskList(const ApiContext& context, const connection_info_struct& request);
ApiReply HandleGetTask(const ApiContext& context, const connection_info_struct& request);
ApiReply HandleGetFileList(const ApiContext& context, const connection_info_struct& request);

// A decimal query value (a leading minus accepted) held to the int range; empty or not a
// number: 0.
int QueryInt(const connection_info_struct& request, const char* name);

std::vector<Route> TaskQueryRoutes();
