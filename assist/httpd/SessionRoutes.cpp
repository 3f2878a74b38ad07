#include "httpd/SessionRoutes.h"

#include <QJsonObject>

#include "core/NorixCore.h"
#include "httpd/JsonBody.h"
#include "httpd/NorixHttpd.h"

ApiReply HandleGetAppInfo(const connection_info_struct&) {
    const int appType = g_pNorixCore->GetAppType();
    QString coreVersion;
    QString kitVersion;
    QString zeltVersion;
    const int error = g_pNorixCore->GetAppVersion(coreVersion, kitVersion, zeltVersion);
    return JsonReply(QJsonObject{{"error", error},
                                 {"appType", appType},
                                 {"appVersion", coreVersion},
                                 {"norixKitVersion", kitVersion},
                                 {"zeltVersion", zeltVersion}});
}

std::vector<Route> SessionRoutes() {
    return {
        {HttpMethod::Get, "/norix/local/v1/app", kGuardBusy, &HandleGetAppInfo},
    };
}
