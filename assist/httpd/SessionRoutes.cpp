#include "httpd/SessionRoutes.h"

#include <QJsonArray>
#include <QJsonObject>

#include "core/NorixCore.h"
#include "core/WebPageEvents.h"
#include "httpd/JsonBody.h"
#include "httpd/OriginAllowList.h"
#include "httpd/TaskJson.h"

namespace {

constexpr int kDefaultBrowserType = 10;

}  // namespace

ApiReply HandleGetAppInfo(const ApiContext& context, const connection_info_struct&) {
    const int appType = context.core->GetAppType();
    QString coreVersion;
    QString kitVersion;
    QString zeltVersion;
    const int error = context.core->GetAppVersion(coreVersion, kitVersion, zeltVersion);
    return JsonReply(QJsonObject{{"error", error},
                                 {"appType", appType},
                                 {"appVersion", coreVersion},
                                 {"norixKitVersion", kitVersion},
                                 {"zeltVersion", zeltVersion}});
}

namespace {

QString ServerOf(const QJsonObject& body) {
    // Only the exact scheme name selects HTTPS.
    const bool https = JsonString(body, "protocol") == "https";
    return OriginAllowList::OriginOf(QString(https ? "https://" : "http://") +
                                     JsonString(body, "domain") + ":" +
                                     QString::number(JsonInt(body, "port")));
}

}  // namespace

std::optional<QString> ActivationServer(const connection_info_struct& request) {
    // Read before the front door decides who may call, so any page can send it: a body beyond
    // an activation's size names no server, and only an allowed page's is read (by the route).
    constexpr qsizetype kActivationBodyMost = 64 * 1024;
    if (request.request_body.size() > kActivationBodyMost) return std::nullopt;
    const std::optional<QJsonObject> body = ReadRequestObject(request.request_body);
    if (!body) return std::nullopt;
    return ServerOf(*body);
}

ApiReply HandleActive(const ApiContext& context, const connection_info_struct& request) {
    return WithObjectBody(request, [&](const QJsonObject& body) {
        const bool https = JsonString(body, "protocol") == "https";
        QString appVersion;
        QString activeKey;
        int taskNumber = 0;
        const int error = context.core->ActiveApp(
            https ? 1 : 0, JsonString(body, "domain"), JsonInt(body, "port"),
            JsonString(body, "token"), JsonInt(body, "isForce"),
            JsonInt(body, "browserType", kDefaultBrowserType), appVersion, activeKey, taskNumber);
        if (error == 0 && request.origins) {
            request.origins->SetSessionServer(ServerOf(body));
        }
        return JsonReply(QJsonObject{{"error", error},
                                     {"appVersion", appVersion},
                                     {"activeKey", activeKey},
                                     {"taskNumber", taskNumber}});
    });
}

ApiReply HandleCloseActive(const ApiContext& context, const connection_info_struct&) {
    return ErrorReply(context.core->CloseActiveApp(0));
}

QJsonObject handle_keep_alive_helper(int error, const QList<PackageEvent>& packageEvents,
                                     const QList<TaskEvent>& taskEvents,
                                     const QList<RealTimeTask>& tasks) {
    QJsonArray packages;
    for (const PackageEvent& event : packageEvents) {
        packages.append(QJsonObject{{"packageId", event.packageId},
                                    {"projectId", event.projectId},
                                    {"event", event.event},
                                    {"error", event.error}});
    }
    QJsonArray taskChanges;
    for (const TaskEvent& event : taskEvents) {
        taskChanges.append(QJsonObject{{"taskId", event.taskId},
                                       {"paramint", event.paramint},
                                       {"event", event.event},
                                       {"error", event.error}});
    }
    QJsonArray transferring;
    for (const RealTimeTask& task : tasks) transferring.append(TaskObject(task, false));
    return QJsonObject{{"error", error},
                       {"pkgEvents", packages},
                       {"taskEvents", taskChanges},
                       {"tasks", transferring}};
}

ApiReply HandleKeepAlive(const ApiContext& context, const connection_info_struct&) {
    QList<PackageEvent> packageEvents;
    QList<TaskEvent> taskEvents;
    QList<RealTimeTask> tasks;
    const int error = context.core->KeepAlive(packageEvents, taskEvents, tasks);
    return JsonReply(handle_keep_alive_helper(error, packageEvents, taskEvents, tasks));
}

std::vector<Route> SessionRoutes() {
    return {
        {HttpMethod::Get, "/norix/local/v1/app", kGuardBusy, &HandleGetAppInfo},
        // Decided by the caller's page and the server in the body together: only a page of
        // that very server activates it.
        {HttpMethod::Post, "/norix/local/v1/active",
         kGuardActivation | kGuardBusy | kGuardActivates | kGuardAsksUser, &HandleActive,
         &ActivationServer},
        // Not counted against the limit in flight: a busy page must still be able to end
        // its session.
        {HttpMethod::Post, "/norix/local/v1/close-active", kGuardKey, &HandleCloseActive},
        // Nor is the poll: a page kept busy must not let the watchdog end its session.
        {HttpMethod::Post, "/norix/local/v1/keepalive", kGuardKey, &HandleKeepAlive},
    };
}
