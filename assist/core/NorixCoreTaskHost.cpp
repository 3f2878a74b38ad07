// What the core gives its task service: the settings and session fields it reads and the web
// page's task events.
#include "core/NorixCore.h"

#include "core/SettingsStore.h"

TaskSettings NorixCore::CopyTaskSettings() {
    return {m_Settings->Get(), m_Session->TempDir()};
}

AppSession NorixCore::MakeAppSession(RestServer& server) {
    return m_Session->MakeAppSession(server);
}

QString NorixCore::KitLogFile() {
    return m_Session->KitLogFile();
}

void NorixCore::AnnounceTask(const QString& taskId, int event) {
    emit event_task(taskId, 0, event, 0);
}

void NorixCore::RemoveTaskBitRate(const QString& taskId, bool known) {
    m_Session->RemoveBitRate(taskId, [known](const QString&) { return known; });
}
