// The routes that show a place in the desktop's file manager: the download folder, the
// local file of a task's file, and the user's transfer log.
#pragma once

#include <vector>

#include "httpd/Route.h"

ApiReply HandleOpenDownloadLocation(const connection_info_struct& request);
// "taskType" "upload" or "download" (exact case) and "fileId"; another type shows nothing.
ApiReply HandleOpenFileLocation(const connection_info_struct& request);
ApiReply HandleOpenLogLocation(const connection_info_struct& request);

std::vector<Route> LocationRoutes();
