// Showing places in the file manager for the web page: the download folder, an uploaded
// file's source, a downloaded file (or its partial file) and the kit's log.
#include "core/NorixCore.h"

#include "core/FileManager.h"
#include "core/SettingsStore.h"

#include "dispatch/NorixDao.h"
#include "dispatch/SafePathComponent.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <cstring>

namespace {

constexpr int kNoSuchPlace = 12;

}  // namespace

// The place itself, or else its containing folder.
int NorixCore::ShowPlaceOrFolder(const QString& path) {
    if (path.isEmpty()) return kNoSuchPlace;
    if (OpenFileLocation(path, *m_FileManager) == 0) return CORE_OK;
    return OpenFileLocation(QFileInfo(path).absolutePath(), *m_FileManager) == 0 ? CORE_OK
                                                                                 : kNoSuchPlace;
}

int NorixCore::OpenDownloadDir() {
    if (IsOutNetwork()) return CORE_NETWORK_OUT;
    const SettingOptions settings = m_Settings->Get();
    QString folder = settings.DownloadDir;
    if (settings.subDirAccount) {
        folder = AccountDownloadFolder(folder, GetCurrentUserName());
        while (folder.contains("//")) folder.replace("//", "/");
        if (!QFileInfo::exists(folder)) QDir().mkdir(folder);
    }
    return OpenFileLocation(folder, *m_FileManager) == 0 ? CORE_OK : kNoSuchPlace;
}

int NorixCore::OpenUploadFileLocation(const QString& fileID) {
    if (int guard = CheckSession()) return guard;
    FileStat_t file;
    std::memset(&file, 0, sizeof(file));
    if (int result = GetFileOnServer(0, fileID, &file)) return result;
    const QString path = QString::fromUtf8(file.absolutePath);
    if (file.composition != 0) return ShowPlaceOrFolder(path);
    return OpenFileLocation(path, *m_FileManager) == 0 ? CORE_OK : kNoSuchPlace;
}

int NorixCore::OpenDownloadFileLocation(const QString& fileID) {
    qDebug() << fileID;
    if (int guard = CheckSession()) return guard;
    QString path;
    {
        const SessionUse session = UseSession();
        if (!m_Session->Parts().dao) return CORE_PART_MISSING;
        m_Session->Parts().dao->SearchDispatchFile(fileID, path);
    }
    qDebug() << path;
    if (path.isEmpty()) return kNoSuchPlace;
    return OpenFileLocation(path, *m_FileManager) == 0 ? CORE_OK : kNoSuchPlace;
}

int NorixCore::OpenLogFileLocation() {
    if (int guard = CheckSession()) return guard;
    return ShowPlaceOrFolder(m_Session->KitLogFile());
}
