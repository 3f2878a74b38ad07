/*
 * Turns a page's JSON body into packages and transfer tasks by calls to the core. HandleNewPackage
 * needs two steps in order, since the package id from the first is what the upload task is made
 * for; HandleNewTask starts from ids the page already has. Input is checked before the core is
 * called, and a task's outcome leaves through TaskReply as an error code with the task.
 */
#include "httpd/PackageTaskRoutes.h"

#include <QJsonArray>
#include <QJsonObject>

#include "base/TraceDebug.h"
#include "core/NorixCore.h"
#include "dispatch/DispatchRecords.h"
#include "httpd/JsonBody.h"
#include "httpd/PagePaths.h"
#include "httpd/TaskJson.h"

namespace {

// The package answer for an entry that cannot be prepared.
constexpr int kEntryUnusable = 11;

ApiReply TaskReply(int error, const RealTimeTask& task) {
    ApiReply reply;
    reply.body = make_task_json(error, task);
    return reply;
}

}  // namespace

ApiReply HandleNewPackage(const ApiContext& context, const connection_info_struct& request) {
    // Still empty in the refusals below, so those replies carry the member with an empty text.
    QString pkgId;
    const std::optional<QJsonObject> object = ReadRequestObject(request.request_body);
    if (!object) return JsonReply(QJsonObject{{"error", kBodyNotAnObject}, {"pkgId", pkgId}});
    const QJsonObject& body = *object;
    const QStringList fileNames = JsonStrings(body, "fileNames");
    const QStringList folderNames = JsonStrings(body, "folderNames");
    // Both lists are checked before CreatePackageV3, so one bad name means no package at all.
    if (AnyHoldsZero(fileNames) || AnyHoldsZero(folderNames)) {
        return JsonReply(QJsonObject{{"error", kEntryUnusable}, {"pkgId", pkgId}});
    }
    const int made = context.core->CreatePackageV3(
        JsonString(body, "projectId"), JsonString(body, "title"), JsonString(body, "notes"),
        JsonStrings(body, "receiverIds"), fileNames, folderNames, 1, pkgId);
    if (made != 0) return JsonReply(QJsonObject{{"error", made}, {"pkgId", pkgId}});

    // "new-task" 1 only creates the task; anything else lets the upload plan start it.
    const int start = JsonInt(body, "new-task") == 1 ? 0 : 1;
    // The package exists by now, so an error from here on comes in the task reply, not in the
    // package reply's shape.
    RealTimeTask task;
    const int error = context.core->CreateUploadTask(pkgId, start, task);
    return TaskReply(error, task);
}

ApiReply HandleNewTask(const ApiContext& context, const connection_info_struct& request) {
    TraceDebug("HandleNewTask body " + QString::number(request.request_body.size()) + " bytes");
    // Goes out untouched with a refusal, so the reply keeps one shape.
    RealTimeTask task;
    const std::optional<QJsonObject> object = ReadRequestObject(request.request_body);
    if (!object) return TaskReply(kBodyNotAnObject, task);
    const QJsonObject& body = *object;
    const QString taskType = JsonString(body, "taskType");
    const int start = JsonInt(body, "start");
    const QString pkgId = JsonString(body, "pkgId");
    const QStringList fileIds = JsonStrings(body, "fileIds");

    // "start" is a flag: any other number is refused before anything is created.
    if (start != 0 && start != 1) return TaskReply(CORE_OUT_OF_RANGE, task);
    int error = 0;
    if (taskType == QLatin1String("download")) {
        // A package id wins: with both given, `fileIds` is ignored.
        error = pkgId.isEmpty() ? context.core->CreateDownloadTask(fileIds, start, task)
                                : context.core->CreateDownloadTask(pkgId, start, task);
        TraceDebug("g_pNorixCore->CreateDownloadTask " + QString::number(error));
    } else if (taskType == QLatin1String("upload")) {
        error = pkgId.isEmpty() ? context.core->CreateUploadTask(fileIds, start, task)
                                : context.core->CreateUploadTask(pkgId, start, task);
    }
    return TaskReply(error, task);
}

// The key guard runs before either handler, which is why neither checks the session itself.
std::vector<Route> PackageTaskRoutes() {
    return {
        {HttpMethod::Post, "/norix/local/v1/package", kGuardBusy | kGuardKey, &HandleNewPackage},
        {HttpMethod::Post, "/norix/local/v1/task", kGuardBusy | kGuardKey, &HandleNewTask},
    };
}
