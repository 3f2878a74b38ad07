// Showing places in the file manager for the web page: the download folder, an uploaded
// file's source, a downloaded file (or its partial file) and the kit's log.
#include "core/TaskService.h"

#include "core/CoreResult.h"
#include "core/FileManager.h"

#include "dispatch/NorixDao.h"
#include "dispatch/SafePathComponent.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <cstring>

// The place itself, or else its containing folder.
int TaskService::ShowPlaceOrFolder(const QString& path) {
    if (path.isEmpty()) return CORE_NO_SUCH_PLACE;
    if (OpenFileLocation(path, *m_FileManager) == 0) return CORE_OK;
    return OpenFileLocation(QFileInfo(path).absolutePath(), *m_FileManager) == 0
               ? CORE_OK
               : CORE_NO_SUCH_PLACE;
}

int TaskService::OpenDownloadDir() {
    if (m_Host.NetworkOut()) return CORE_NETWORK_OUT;
    const SettingOptions settings = m_Host.CopyTaskSettings().options;
    QString folder = settings.DownloadDir;
    if (settings.subDirAccount) {
        folder = AccountDownloadFolder(folder, m_Host.GetCurrentUserName());
        while (folder.contains("//")) folder.replace("//", "/");
        if (!QFileInfo::exists(folder)) QDir().mkdir(folder);
    }
    return OpenFileLocation(folder, *m_FileManager) == 0 ? CORE_OK : CORE_NO_SUCH_PLACE;
}

int TaskService::OpenUploadFileLocation(const QString& fileID) {
    if (int guard = m_Host.UseSession().guard) return guard;
    FileStat_t file;
    std::memset(&file, 0, sizeof(file));
    if (int result = GetFileOnServer(NRX_UPLOAD, fileID, &file)) return result;
    const QString path = QString::fromUtf8(file.absolutePath);
    if (file.composition != 0) return ShowPlaceOrFolder(path);
    return OpenFileLocation(path, *m_FileManager) == 0 ? CORE_OK : CORE_NO_SUCH_PLACE;
}

int TaskService::OpenDownloadFileLocation(const QString& fileID) {
    qDebug() << fileID;
    if (int guard = m_Host.UseSession().guard) return guard;
    QString path;
    {
        SessionUse use = m_Host.UseSession();
        if (!use.parts.dao) return CORE_PART_MISSING;
        use.parts.dao->SearchDispatchFile(fileID, path);
    }
    qDebug() << path;
    if (path.isEmpty()) return CORE_NO_SUCH_PLACE;
    return OpenFileLocation(path, *m_FileManager) == 0 ? CORE_OK : CORE_NO_SUCH_PLACE;
}

int TaskService::OpenLogFileLocation() {
    if (int guard = m_Host.UseSession().guard) return guard;
    return ShowPlaceOrFolder(m_Host.KitLogFile());
}
