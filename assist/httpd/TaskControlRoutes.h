// The routes through which the web page acts on existing tasks: removing files or tasks,
// reordering a queue, starting and stopping. Each answers {"error": the core's code}.
#pragma once

#include <QString>
#include <vector>

#include "httpd/Route.h"

// The place a move asks for, for tasks and gates alike: "up" 0, "down" 1, "begin" 2, "end" 3;
// any other text (compared case-sensitively) 0.
int OperationNumber(const QString& operation);

ApiReply HandleDeleteFiles(const ApiContext& context, const connection_info_struct& request);
ApiReply HandleDeleteTasks(const ApiContext& context, const connection_info_struct& request);
// "up" 0, "down" 1, "begin" 2, "end" 3; any other operation moves the task up.
ApiReply HandleMoveTask(const ApiContext& context, const connection_info_struct& request);
ApiReply HandleSetTaskIndex(const ApiContext& context, const connection_info_struct& request);
ApiReply HandleStartTask(const ApiContext& context, const connection_info_struct& request);
ApiReply HandleStopTask(const ApiContext& context, const connection_info_struct& request);

std::vector<Route> TaskControlRoutes();
