// Damaged stored files: moved aside and kept until the shell tells the user.
#include "core/NorixCore.h"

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
