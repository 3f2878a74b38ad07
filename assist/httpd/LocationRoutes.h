// The routes that show a place in the desktop's file manager (the download folder, the
// local file of a task's file, the user's transfer log) and the one that reads a task's
// bit-rate history.
#pragma once

#include <vector>

#include "httpd/Route.h"

ApiReply HandleOpenDownloadLocation(const ApiContext& context,
                                    const connection_info_struct& request);
// "taskType" "upload" or "download" (exact case) and "fileId"; another type shows nothing.
ApiReply HandleOpenFileLocation(const ApiContext& context, const connection_info_struct& request);
ApiReply HandleOpenLogLocation(const ApiContext& context, const connection_info_struct& request);
// "taskId", "taskType" (echoed, selects nothing) and "start", the index of the first sample.
ApiReply HandleGetTaskbitrateList(const ApiContext& context, const connection_info_struct& request);

std::vector<Route> LocationRoutes();
