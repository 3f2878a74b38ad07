#include "httpd/LocationRoutes.h"

#include "core/NorixCore.h"
#include "core/TraceDebug.h"
#include "httpd/JsonBody.h"
#include "httpd/NorixHttpd.h"

ApiReply HandleOpenDownloadLocation(const connection_info_struct&) {
    return ErrorReply(g_pNorixCore->OpenDownloadDir());
}

ApiReply HandleOpenFileLocation(const connection_info_struct& request) {
    TraceDebug("HandleOpenFileLocation");
    const QString taskType = request.Query("taskType");
    const QString fileId = request.Query("fileId");
    if (taskType == QLatin1String("upload")) {
        return ErrorReply(g_pNorixCore->OpenUploadFileLocation(fileId));
    }
    if (taskType == QLatin1String("download")) {
        return ErrorReply(g_pNorixCore->OpenDownloadFileLocation(fileId));
    }
    return ErrorReply(0);
}

ApiReply HandleOpenLogLocation(const connection_info_struct&) {
    return ErrorReply(g_pNorixCore->OpenLogFileLocation());
}

std::vector<Route> LocationRoutes() {
    return {
        {HttpMethod::Get, "/norix/local/v1/open-download-location", kGuardBusy | kGuardKey,
         &HandleOpenDownloadLocation},
        {HttpMethod::Get, "/norix/local/v1/open-file-location", kGuardBusy | kGuardKey,
         &HandleOpenFileLocation},
        {HttpMethod::Get, "/norix/local/v1/open-log-location", kGuardBusy | kGuardKey,
         &HandleOpenLogLocation},
    };
}
