/*
 * Answers the web page's GET requests for tasks and files. Each handler reads its query values,
 * lets "taskType" pick the core call that fills a local list or record, and passes that with the
 * core's code to the TaskJson functions. When no call fits the query, the handler still answers in
 * the usual shape, with error 0 and the untouched list or record.
 */
#include "httpd/TaskQueryRoutes.h"

#include <limits>

#include "core/NorixCore.h"
#include "dispatch/DispatchRecords.h"
#include "httpd/TaskJson.h"

namespace {

ApiReply BodyReply(const QByteArray& body) {
    // The core's code travels inside the body; the rest of the reply keeps the defaults of
    // ApiReply.
    ApiReply reply;
    reply.body = body;
    return reply;
}

}  // namespace

int QueryInt(const connection_info_struct& request, const char* name) {
    bool ok = false;
    // Parsed as 64 bits so that a value just past int still counts as a number: 3000000000 becomes
    // 2147483647, where toInt would fail and give 0.
    const qlonglong value = request.Query(QLatin1String(name)).toLongLong(&ok, 10);
    if (!ok) return 0;
    if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

ApiReply HandleGetPkgTasks(const ApiContext& context, const connection_info_struct& request) {
    const QString taskType = request.Query("taskType");
    const QString pkgId = request.Query("pkgId");
    QList<RealTimeTask> tasks;
    int error = 0;
    // Finished tasks of a package are never listed here.
    if (QueryInt(request, "taskFinish") == 0) {
        // A taskFinish that is missing or no number also counts as 0 and comes in here; with 1 the
        // core is not asked and the list stays empty.
        if (taskType == QLatin1String("upload")) {
            error = context.core->SearchUnfinishedUploadTasks(pkgId, tasks);
        } else if (taskType == QLatin1String("download")) {
            error = context.core->SearchUnfinishedDownloadTasks(pkgId, tasks);
        }
    }
    // There is no paging here, so the total is the length of the list.
    return BodyReply(make_task_list_json(error, tasks.size(), tasks));
}

ApiReply HandleGetTaskList(const ApiContext& context, const connection_info_struct& request) {
    const QString taskType = request.Query("taskType");
    const int taskFinish = QueryInt(request, "taskFinish");
    // Missing paging values go to the core as 0; nothing is checked here.
    const int pageNum = QueryInt(request, "pageNum");
    const int pageSize = QueryInt(request, "pageSize");
    const bool upload = taskType == QLatin1String("upload");
    const bool download = taskType == QLatin1String("download");
    QList<RealTimeTask> tasks;
    int total = 0;
    int error = 0;
    // The finished list takes no direction, so it is reached only with a type that is neither of
    // the two. "upload" with taskFinish=1 matches no branch and answers an empty list with total
    // 0.
    if (!upload && !download && taskFinish != 0) {
        error = context.core->GetFinishedTaskList(pageNum, pageSize, &total, tasks);
    } else if (upload && taskFinish == 0) {
        error = context.core->GetUnfinishedUploadTaskList(pageNum, pageSize, &total, tasks);
    } else if (download && taskFinish == 0) {
        error = context.core->GetUnfinishedDownloadTaskList(pageNum, pageSize, &total, tasks);
    }
    return BodyReply(make_task_list_json(error, total, tasks));
}

ApiReply HandleGetTask(const ApiContext& context, const connection_info_struct& request) {
    const QString taskType = request.Query("taskType");
    const QString taskId = request.Query("taskId");
    RealTimeTask task;
    int error = 0;
    if (taskType == QLatin1String("upload")) {
        error = context.core->GetUploadTask(taskId, task);
    } else if (taskType == QLatin1String("download")) {
        error = context.core->GetDownloadTask(taskId, task);
    }
    return BodyReply(make_task_json(error, task));
}

ApiReply HandleGetFileList(const ApiContext& context, const connection_info_struct& request) {
    const QString taskType = request.Query("taskType");
    const QString taskId = request.Query("taskId");
    QList<RealTimeFile> files;
    int error = 0;
    if (taskType == QLatin1String("upload")) {
        error = context.core->GetUploadFileList(taskId, files);
    } else if (taskType == QLatin1String("download")) {
        error = context.core->GetDownloadFileList(taskId, files);
    }
    return BodyReply(make_file_list_json(error, files));
}

std::vector<Route> TaskQueryRoutes() {
    // These need the key and a slot just as the routes that change tasks do.
    return {
        {HttpMethod::Get, "/norix/local/v1/pkg-tasks", kGuardBusy | kGuardKey, &HandleGetPkgTasks},
        {HttpMethod::Get, "/norix/local/v1/task-list", kGuardBusy | kGuardKey, &HandleGetTaskList},
        {HttpMethod::Get, "/norix/local/v1/task", kGuardBusy | kGuardKey, &HandleGetTask},
        {HttpMethod::Get, "/norix/local/v1/file-list", kGuardBusy | kGuardKey, &HandleGetFileList},
    };
}
