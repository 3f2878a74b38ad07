// Damaged stored files: moved aside, kept until the shell tells the user, and the task store
// checked before a package is made on the server.
#include "core/NorixCore.h"

#include "dispatch/NorixDao.h"

#include <QReadLocker>

QList<SetAsideFile> NorixCore::TakeSetAsideFiles() {
    QMutexLocker state(&m_mutex_state);
    QList<SetAsideFile> files;
    files.swap(m_SetAsideFiles);
    return files;
}

void NorixCore::SetAsideStoredFile(const QString& path) {
    const QString movedTo = SetAsideDamagedFile(path);
    if (movedTo.isEmpty()) return;
    {
        QMutexLocker state(&m_mutex_state);
        m_SetAsideFiles.append({path, movedTo});
    }
    emit sig_storedFileSetAside();
}

bool NorixCore::StoreCanRecordTask() {
    QReadLocker session(&m_lock_session);
    return m_Dao && m_Dao->CanRecordTask();
}
