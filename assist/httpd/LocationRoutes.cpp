#include "httpd/LocationRoutes.h"

#include "base/TraceDebug.h"
#include "core/NorixCore.h"
#include "dispatch/BitRateHistory.h"
#include "httpd/JsonBody.h"
#include "httpd/TaskQueryRoutes.h"

ApiReply HandleOpenDownloadLocation(const ApiContext& context, const connection_info_struct&) {
    return ErrorReply(context.core->OpenDownloadDir());
}

ApiReply HandleOpenFileLocation(const ApiContext& context, const connection_info_struct& request) {
    TraceDebug("HandleOpenFileLocation");
    const QString taskType = request.Query("taskType");
    const QString fileId = request.Query("fileId");
    if (taskType == QLatin1String("upload")) {
        return ErrorReply(context.core->OpenUploadFileLocation(fileId));
    }
    if (taskType == QLatin1String("download")) {
        return ErrorReply(context.core->OpenDownloadFileLocation(fileId));
    }
    return ErrorReply(0);
}

ApiReply HandleOpenLogLocation(const ApiContext& context, const connection_info_struct&) {
    return ErrorReply(context.core->OpenLogFileLocation());
}

ApiReply HandleGetTaskbitrateList(const ApiContext& context,
                                  const connection_info_struct& request) {
    const QString taskId = request.Query("taskId");
    // A stored history without "cycle" was sampled at the only cycle the core writes.
    int cycle = BitRateHistory::kCycleMs;
    QVector<qint32> samples;
    const int error = context.core->ReadBitRate(taskId, QueryInt(request, "start"), cycle, samples);
    if (error != 0) return ErrorReply(error);
    QJsonArray bitrate;
    for (qint32 sample : samples) bitrate.append(sample);
    return JsonReply(QJsonObject{{"error", 0},
                                 {"bitrate", bitrate},
                                 {"cycle", cycle},
                                 {"taskId", taskId},
                                 {"taskType", request.Query("taskType")}});
}

std::vector<Route> LocationRoutes() {
    return {
        {HttpMethod::Get, "/norix/local/v1/open-download-location", kGuardBusy | kGuardKey,
         &HandleOpenDownloadLocation},
        {HttpMethod::Get, "/norix/local/v1/open-file-location", kGuardBusy | kGuardKey,
         &HandleOpenFileLocation},
        {HttpMethod::Get, "/norix/local/v1/open-log-location", kGuardBusy | kGuardKey,
         &HandleOpenLogLocation},
        {HttpMethod::Get, "/norix/local/v1/taskbitrate-list",
         kGuardActivation | kGuardBusy | kGuardKey, &HandleGetTaskbitrateList},
    };
}
