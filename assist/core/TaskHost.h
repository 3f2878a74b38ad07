// What the task service needs of the rest of the core: the signed-in user's session, the
// settings tasks and packages read, the session's REST identity, and the web page's task
// events. NorixCore implements it (NorixCoreTaskHost.cpp); tests give a small fake.
#pragma once

#include "core/AppSession.h"
#include "core/PackageBuilder.h"
#include "core/SessionUse.h"
#include "core/SettingOptions.h"

#include <QString>

struct RestServer;

// The settings the task service reads, copied at once, with the session's temporary folder
// (bundles are zipped below it).
struct TaskSettings {
    SettingOptions options;
    QString tempDir;
};

class TaskHost {
public:
    virtual ~TaskHost() = default;
    // The session's parts under the session lock, with the session guard's code.
    virtual SessionUse UseSession() = 0;
    // The process-wide network-out flag.
    virtual bool NetworkOut() = 0;
    virtual TaskSettings CopyTaskSettings() = 0;
    // The session and server of a REST request, with the kit handle's TLS settings.
    virtual AppSession MakeAppSession(RestServer& server) = 0;
    // The kit's active user name; empty before activation.
    virtual QString GetCurrentUserName() = 0;
    virtual QString KitLogFile() = 0;
    // The web page's task event for a task made or changed by a command.
    virtual void AnnounceTask(const QString& taskId, int event) = 0;
    // A deleted upload task's bit-rate file goes, when the task store knew the task.
    virtual void RemoveTaskBitRate(const QString& taskId, bool known) = 0;
};
