// What the core gives its task service: the settings and session fields it reads, under the
// state lock, and the web page's task events.
#include "core/NorixCore.h"

bool NorixCore::NetworkOut() {
    return IsOutNetwork();
}

TaskSettings NorixCore::CopyTaskSettings() {
    QMutexLocker lock(&m_mutex_state);
    TaskSettings settings;
    settings.package.encryptionType = m_EncryptionType;
    settings.package.mtuSize = m_MtuSize;
    settings.package.treatSmallFileType = m_TreatSmallFileType;
    settings.package.digestMethod = m_DigestMethod;
    settings.package.smallFileUnit = m_SmallFileUnit;
    settings.package.mergeFileUnit = m_MergeFileUnit;
    settings.package.tempDir = m_TempDir;
    settings.uploadPlanMode = m_UploadPlanMode;
    settings.uploadPlanTime = m_UploadPlanTime;
    settings.downloadPlanMode = m_DownloadPlanMode;
    settings.downloadDir = m_DownloadDir;
    settings.subDirAccount = m_SubDirAccount;
    return settings;
}

QString NorixCore::KitLogFile() {
    QMutexLocker lock(&m_mutex_state);
    return m_KitLogFile;
}

void NorixCore::AnnounceTask(const QString& taskId, int event) {
    emit event_task(taskId, 0, event, 0);
}

void NorixCore::RemoveTaskBitRate(const QString& taskId, bool known) {
    m_TaskBitRates.RemoveBitRate(SessionDomain(), taskId,
                                 [known](const QString&) { return known; });
}
