/*
 * Turns the web page's POST requests about existing tasks into calls of the core. Each handler
 * reads its values from the JSON body, hands ByDirection one call for uploads and one for
 * downloads, and answers the code of the call that ran. Four handlers get the parsed body from
 * WithObjectBody; start and stop parse it themselves through parse_task_body. No state is kept
 * here: the core comes in with the context, and the table at the end ties each path to its handler
 * and guards.
 */
#include "httpd/TaskControlRoutes.h"

#include <QJsonArray>
#include <QJsonObject>

#include <optional>

#include "core/NorixCore.h"
#include "httpd/JsonBody.h"

namespace {

struct TaskBody {
    QString taskType;
    QString taskId;
};

// Nothing for a body that is no JSON object.
std::optional<TaskBody> parse_task_body(const QByteArray& body) {
    const std::optional<QJsonObject> object = ReadRequestObject(body);
    if (!object) return std::nullopt;
    // A missing member does not fail the parse: JsonString falls back to its default, which then
    // counts as no direction or goes to the core as the id.
    return TaskBody{JsonString(*object, "taskType"), JsonString(*object, "taskId")};
}

// The upload or download call by "taskType"; 0 and no call for any other type.
template <typename Upload, typename Download>
ApiReply ByDirection(const QString& taskType, Upload upload, Download download) {
    // The calls come in as callables so that only the chosen one runs. The match is exact:
    // "Upload" finds no direction and gets 0.
    if (taskType == QLatin1String("upload")) return ErrorReply(upload());
    if (taskType == QLatin1String("download")) return ErrorReply(download());
    return ErrorReply(0);
}

}  // namespace

int OperationNumber(const QString& operation) {
    if (operation == QLatin1String("down")) return 1;
    if (operation == QLatin1String("begin")) return 2;
    if (operation == QLatin1String("end")) return 3;
    // "up" has no test of its own because it shares 0 with the unknown texts.
    return 0;
}

ApiReply HandleDeleteFiles(const ApiContext& context, const connection_info_struct& request) {
    return WithObjectBody(request, [&](const QJsonObject& body) {
        const QString taskId = JsonString(body, "taskId");
        const QStringList fileIds = JsonStrings(body, "fileIds");
        // The inner lambdas hold taskId and fileIds by reference, which works because ByDirection
        // runs them before it returns.
        return ByDirection(
            JsonString(body, "taskType"),
            [&] { return context.core->DeleteUploadFiles(taskId, fileIds); },
            [&] { return context.core->DeleteDownloadFiles(taskId, fileIds); });
    });
}

ApiReply HandleDeleteTasks(const ApiContext& context, const connection_info_struct& request) {
    return WithObjectBody(request, [&](const QJsonObject& body) {
        const QStringList taskIds = JsonStrings(body, "taskIds");
        return ByDirection(
            JsonString(body, "taskType"), [&] { return context.core->DeleteUploadTasks(taskIds); },
            [&] { return context.core->DeleteDownloadTasks(taskIds); });
    });
}

ApiReply HandleMoveTask(const ApiContext& context, const connection_info_struct& request) {
    return WithObjectBody(request, [&](const QJsonObject& body) {
        const QString taskId = JsonString(body, "taskId");
        const int operation = OperationNumber(JsonString(body, "operation"));
        return ByDirection(
            JsonString(body, "taskType"),
            [&] { return context.core->MoveUploadTask(taskId, operation); },
            [&] { return context.core->MoveDownloadTask(taskId, operation); });
    });
}

ApiReply HandleSetTaskIndex(const ApiContext& context, const connection_info_struct& request) {
    return WithObjectBody(request, [&](const QJsonObject& body) {
        const QString taskId = JsonString(body, "taskId");
        // JsonInt gives 0 for a number that is no whole int, so 2.5 and 2147483648 both reach the
        // core as index 0.
        const int index = JsonInt(body, "index");
        return ByDirection(
            JsonString(body, "taskType"),
            [&] { return context.core->SetUploadTaskIndex(taskId, index); },
            [&] { return context.core->SetDownloadTaskIndex(taskId, index); });
    });
}

ApiReply HandleStartTask(const ApiContext& context, const connection_info_struct& request) {
    const std::optional<TaskBody> body = parse_task_body(request.request_body);
    // Must come before the first use of body->, since an empty optional has no value to read.
    if (!body) return ErrorReply(kBodyNotAnObject);
    return ByDirection(
        body->taskType, [&] { return context.core->StartUploadTask(body->taskId); },
        [&] { return context.core->StartDownloadTask(body->taskId); });
}

ApiReply HandleStopTask(const ApiContext& context, const connection_info_struct& request) {
    const std::optional<TaskBody> body = parse_task_body(request.request_body);
    if (!body) return ErrorReply(kBodyNotAnObject);
    return ByDirection(
        body->taskType, [&] { return context.core->StopUploadTask(body->taskId); },
        [&] { return context.core->StopDownloadTask(body->taskId); });
}

std::vector<Route> TaskControlRoutes() {
    // All six need the active key and one of the limited slots, so a request can be answered 9 or
    // 8 before its handler runs.
    return {
        {HttpMethod::Post, "/norix/local/v1/delete-files", kGuardBusy | kGuardKey,
         &HandleDeleteFiles},
        {HttpMethod::Post, "/norix/local/v1/delete-tasks", kGuardBusy | kGuardKey,
         &HandleDeleteTasks},
        {HttpMethod::Post, "/norix/local/v1/move-task", kGuardBusy | kGuardKey, &HandleMoveTask},
        {HttpMethod::Post, "/norix/local/v1/set-task-index", kGuardBusy | kGuardKey,
         &HandleSetTaskIndex},
        {HttpMethod::Post, "/norix/local/v1/start-task", kGuardBusy | kGuardKey, &HandleStartTask},
        {HttpMethod::Post, "/norix/local/v1/stop-task", kGuardBusy | kGuardKey, &HandleStopTask},
    };
}
