#include "httpd/TaskControlRoutes.h"

#include <QJsonArray>
#include <QJsonObject>

#include "core/NorixCore.h"
#include "httpd/JsonBody.h"
#include "httpd/NorixHttpd.h"

namespace {

struct TaskBody {
    QString taskType;
    QString taskId;
};

TaskBody parse_task_body(const QByteArray& body) {
    const QJsonObject object = ReadJsonObject(body);
    return {JsonString(object, "taskType"), JsonString(object, "taskId")};
}

// The upload or download call by "taskType"; 0 and no call for any other type.
template <typename Upload, typename Download>
ApiReply ByDirection(const QString& taskType, Upload upload, Download download) {
    if (taskType == QLatin1String("upload")) return ErrorReply(upload());
    if (taskType == QLatin1String("download")) return ErrorReply(download());
    return ErrorReply(0);
}

}  // namespace

int OperationNumber(const QString& operation) {
    if (operation == QLatin1String("down")) return 1;
    if (operation == QLatin1String("begin")) return 2;
    if (operation == QLatin1String("end")) return 3;
    return 0;
}

ApiReply HandleDeleteFiles(const connection_info_struct& request) {
    const QJsonObject body = ReadJsonObject(request.request_body);
    const QString taskId = JsonString(body, "taskId");
    const QStringList fileIds = JsonStrings(body, "fileIds");
    return ByDirection(
        JsonString(body, "taskType"),
        [&] { return g_pNorixCore->DeleteUploadFiles(taskId, fileIds); },
        [&] { return g_pNorixCore->DeleteDownloadFiles(taskId, fileIds); });
}

ApiReply HandleDeleteTasks(const connection_info_struct& request) {
    const QJsonObject body = ReadJsonObject(request.request_body);
    const QStringList taskIds = JsonStrings(body, "taskIds");
    return ByDirection(
        JsonString(body, "taskType"), [&] { return g_pNorixCore->DeleteUploadTasks(taskIds); },
        [&] { return g_pNorixCore->DeleteDownloadTasks(taskIds); });
}

ApiReply HandleMoveTask(const connection_info_struct& request) {
    const QJsonObject body = ReadJsonObject(request.request_body);
    const QString taskId = JsonString(body, "taskId");
    const int operation = OperationNumber(JsonString(body, "operation"));
    return ByDirection(
        JsonString(body, "taskType"),
        [&] { return g_pNorixCore->MoveUploadTask(taskId, operation); },
        [&] { return g_pNorixCore->MoveDownloadTask(taskId, operation); });
}

ApiReply HandleSetTaskIndex(const connection_info_struct& request) {
    const QJsonObject body = ReadJsonObject(request.request_body);
    const QString taskId = JsonString(body, "taskId");
    const int index = JsonInt(body, "index");
    return ByDirection(
        JsonString(body, "taskType"),
        [&] { return g_pNorixCore->SetUploadTaskIndex(taskId, index); },
        [&] { return g_pNorixCore->SetDownloadTaskIndex(taskId, index); });
}

ApiReply HandleStartTask(const connection_info_struct& request) {
    const TaskBody body = parse_task_body(request.request_body);
    return ByDirection(
        body.taskType, [&] { return g_pNorixCore->StartUploadTask(body.taskId); },
        [&] { return g_pNorixCore->StartDownloadTask(body.taskId); });
}

ApiReply HandleStopTask(const connection_info_struct& request) {
    const TaskBody body = parse_task_body(request.request_body);
    return ByDirection(
        body.taskType, [&] { return g_pNorixCore->StopUploadTask(body.taskId); },
        [&] { return g_pNorixCore->StopDownloadTask(body.taskId); });
}

std::vector<Route> TaskControlRoutes() {
    return {
        {HttpMethod::Post, "/norix/local/v1/delete-files", kGuardBusy | kGuardKey, &HandleDeleteFiles},
        {HttpMethod::Post, "/norix/local/v1/delete-tasks", kGuardBusy | kGuardKey, &HandleDeleteTasks},
        {HttpMethod::Post, "/norix/local/v1/move-task", kGuardBusy | kGuardKey, &HandleMoveTask},
        {HttpMethod::Post, "/norix/local/v1/set-task-index", kGuardBusy | kGuardKey, &HandleSetTaskIndex},
        {HttpMethod::Post, "/norix/local/v1/start-task", kGuardBusy | kGuardKey, &HandleStartTask},
        {HttpMethod::Post, "/norix/local/v1/stop-task", kGuardBusy | kGuardKey, &HandleStopTask},
    };
}
