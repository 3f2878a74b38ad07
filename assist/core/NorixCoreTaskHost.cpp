// What the core gives its task service: the settings and session fields it reads and the web
// page's task events.
#include "core/NorixCore.h"

#include "core/SettingsStore.h"

TaskSettings NorixCore::CopyTaskSettings() {
    const SettingOptions stored = m_Settings->Get();
    TaskSettings settings;
    settings.package.encryptionType = stored.EncryptionType;
    settings.package.mtuSize = stored.MtuSize;
    settings.package.treatSmallFileType = stored.TreatSmallFileType;
    settings.package.digestMethod = stored.DigestMethod;
    settings.package.smallFileUnit = stored.SmallFileUnit;
    settings.package.mergeFileUnit = stored.MergeFileUnit;
    settings.package.tempDir = m_Session->TempDir();
    settings.uploadPlanMode = stored.UploadPlanMode;
    settings.uploadPlanTime = stored.UploadPlanTime;
    settings.downloadPlanMode = stored.DownloadPlanMode;
    settings.downloadDir = stored.DownloadDir;
    settings.subDirAccount = stored.subDirAccount;
    return settings;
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
