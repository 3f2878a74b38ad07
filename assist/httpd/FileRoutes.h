// The routes that let the web page reach the local disk through the client: the file and
// folder choosers, counting the files under folders, and finding dropped entries.
#pragma once

#include <vector>

#include "httpd/Route.h"

ApiReply HandleChooseFiles(const ApiContext& context, const connection_info_struct& request);
ApiReply HandleChooseFolder(const ApiContext& context, const connection_info_struct& request);
// Its success reply carries only "number".
ApiReply HandleGetFileNumber(const ApiContext& context, const connection_info_struct& request);
ApiReply HandleDropFiles(const ApiContext& context, const connection_info_struct& request);

std::vector<Route> FileRoutes();
