// The routes through which the web page manages the active user's transfer gates: list, read,
// create, change, delete, reorder, start and stop. Every code beyond the frame's comes from the
// gate portal.
#pragma once

#include <vector>

#include "httpd/Route.h"

ApiReply HandleGetTgList(const ApiContext& context, const connection_info_struct& request);
ApiReply HandleGetTg(const ApiContext& context, const connection_info_struct& request);
ApiReply HandleNewTg(const ApiContext& context, const connection_info_struct& request);
// The current gate with the members given in the body laid over it.
ApiReply HandleUpdateTgInfo(const ApiContext& context, const connection_info_struct& request);
ApiReply HandleDeleteTg(const ApiContext& context, const connection_info_struct& request);
ApiReply HandleMoveTg(const ApiContext& context, const connection_info_struct& request);
ApiReply HandleSetTgIndex(const ApiContext& context, const connection_info_struct& request);
ApiReply HandleStartTg(const ApiContext& context, const connection_info_struct& request);
ApiReply HandleStopTg(const ApiContext& context, const connection_info_struct& request);

std::vector<Route> GateRoutes();
