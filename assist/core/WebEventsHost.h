// What the web page's events need of the rest of the core: the session's parts, whether a
// session is active, the download plan, a package's download task, a task's bit-rate
// history, and the session's server for a report. Called with no lock of WebEvents held.
#pragma once

#include "core/AppSession.h"
#include "core/SessionUse.h"

#include <QString>

struct RestServer;

class WebEventsHost {
public:
    virtual ~WebEventsHost() = default;
    virtual SessionUse UseSession() = 0;
    virtual bool SessionIsActive() = 0;
    // Whether the download plan holds new packages back (any mode but 0).
    virtual bool DownloadPlanHoldsPackages() = 0;
    // Makes and queues the package's download task, not started: 0 or the creation's code.
    virtual int DownloadPackage(const QString& pkgID) = 0;
    // Writes the finished task's bit-rate history.
    virtual void SaveTaskBitRate(const QString& taskID) = 0;
    // The session's REST request, its server written to server.
    virtual AppSession MakeAppSession(RestServer& server) = 0;
};
