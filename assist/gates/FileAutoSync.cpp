/*
 * Works through one changed path per pass on its own thread: a folder if one is queued, otherwise
 * a file. The path is first traced to its gate and the gate's metadata checked; only then is the
 * folder or file itself read and the gate's queue edited. Disk reads come before EditGateQueue and
 * log writes after it, because its callback runs under the queue's lock. Entries that leave a
 * queue are also taken off the watch list and the changed queues. m_mutex covers m_bRunning alone;
 * the queues are shared through DataManager.
 */
#include "gates/FileAutoSync.h"

#include "base/Clock.h"
#include "gates/DataManager.h"
#include "gates/GateFiles.h"
#include "gates/GateLog.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace {

QString Describe(const DispatchLiveFile& entry) {
    return entry.filePath + " type:" + QString::number(entry.type) +
           " size:" + QString::number(entry.size) +
           " lastModifiedTime:" + QString::number(entry.lastModifiedTime);
}

// The paths an edit took out of a queue, sorted by where they must also be forgotten.
struct Dropped {
    QStringList all;
    QStringList folders;
    QStringList files;

    void Add(const DispatchLiveFile& entry) {
        all.append(entry.filePath);
        (entry.type == 0 ? folders : files).append(entry.filePath);
    }
};

}  // namespace

FileAutoSync::FileAutoSync(DataManager* dataManager, QObject* parent)
    : QThread(parent), m_pDataManager(dataManager) {
    // Running before the thread starts, so that a stop coming before its first pass holds.
    m_bRunning = true;
    start(QThread::InheritPriority);
}

// Waits here, while the mutex and condition that the loop uses still exist; Qt aborts the process
// when a QThread is destroyed while running.
FileAutoSync::~FileAutoSync() {
    RequestStop();
    wait();
}

void FileAutoSync::RequestStop() {
    QMutexLocker lock(&m_mutex);
    m_bRunning = false;
    m_stopped.wakeAll();
}

void FileAutoSync::run() {
    QMutexLocker lock(&m_mutex);
    // The mutex is free during a pass, so RequestStop does not have to wait for disk work.
    while (m_bRunning) {
        lock.unlock();
        // Files wait until no folder is queued: with two folders and one file queued, the file's
        // turn comes in the third pass at the earliest.
        if (!SyncDirChanged()) {
            SyncFileChanged();
        }
        lock.relock();
        // A stop during the pass has already sent its wake-up with nobody waiting. Checking the
        // flag again under the mutex catches it; without this the thread would first sleep out the
        // full pause.
        if (m_bRunning) {
            m_stopped.wait(&m_mutex, nrx::currentClock().timerIntervalMs(kPassPauseMs));
        }
    }
}

bool FileAutoSync::KeepIntactGate(const QString& tgPath) {
    const QString meta = AddSuffix(tgPath) + ".tg";
    // For the gate /home/u/g this looks for /home/u/g/.tg, then for tgbase.dat and tgfile.db
    // inside it.
    if (QFile::exists(tgPath) && QFile::exists(meta) &&
        QFile::exists(AddSuffix(meta) + "tgbase.dat") &&
        QFile::exists(AddSuffix(meta) + "tgfile.db")) {
        return true;
    }
    m_pDataManager->RemoveTGWatchQueue(tgPath);
    m_pDataManager->RemoveTGChangedQueue(tgPath);
    m_pDataManager->RemoveDispatchGate(tgPath);
    // Emitted on the synchroniser's own thread: with Qt's default connection, a receiver living on
    // another thread gets it later through its event loop, when the gate has already been dropped.
    emit tgRemoved(tgPath);
    // Not the gate log: its folder may be gone.
    qDebug() << QThread::currentThreadId() << "[FileAutoSync] [Sync tgPath removed] " + tgPath;
    return false;
}

QString FileAutoSync::IntactGateHolding(const QString& path,
                                        void (DataManager::*forgetChanged)(const QString&)) {
    const QString tgPath = m_pDataManager->FindTGPath(path);
    // Reading the front of a changed queue does not take the path out, so a path without a gate
    // has to be removed here or it would come up again in later passes.
    if (tgPath.isEmpty()) {
        m_pDataManager->RemoveWatchFile(path);
        (m_pDataManager->*forgetChanged)(path);
        return QString();
    }
    return KeepIntactGate(tgPath) ? tgPath : QString();
}

bool FileAutoSync::SyncDirChanged() {
    const QString dirPath = m_pDataManager->GetFrontChangedDir();
    if (dirPath.isEmpty()) {
        return false;
    }
    const QString tgPath = IntactGateHolding(dirPath, &DataManager::RemoveChangedDir);
    if (tgPath.isEmpty()) {
        return true;
    }
    if (!QFile::exists(dirPath)) {
        DropVanishedFolder(tgPath, dirPath);
    } else {
        SyncExistingFolder(tgPath, dirPath);
    }
    return true;
}

void FileAutoSync::DropVanishedFolder(const QString& tgPath, const QString& dirPath) {
    const QString below = AddSuffix(dirPath);
    Dropped dropped;
    m_pDataManager->EditGateQueue(tgPath, [&](const RealTimeGate&, QList<DispatchLiveFile>& queue) {
        for (auto it = queue.begin(); it != queue.end();) {
            // The slash at the end of `below` keeps siblings out: with dirPath /g/a, the entry
            // /g/a/x goes but /g/ab stays. The folder's own entry has no such slash and needs the
            // equality test.
            if ((it->filePath == dirPath && it->type == 0) || it->filePath.startsWith(below)) {
                dropped.Add(*it);
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
    });
    // dirPath is added by hand because a folder has a queue entry only when it was queued as
    // empty, yet it has to leave the watch list and the changed queue either way.
    m_pDataManager->RemoveWatchFiles(QStringList{dirPath} + dropped.all);
    m_pDataManager->RemoveChangedFiles(dropped.files);
    m_pDataManager->RemoveChangedDirs(QStringList{dirPath} + dropped.folders);
    LogInfo(tgPath, "[FileAutoSync] [Sync dir removed] " + dirPath);
}

// Brings the queue in line with the folder in two steps that start from the same listing: entries
// the listing no longer shows are removed first, then DataManager adds what is new.
void FileAutoSync::SyncExistingFolder(const QString& tgPath, const QString& dirPath) {
    int sortType = 0;
    int depth = 0;
    bool showHidden = false;
    // Without the gate's options there is no sort order or hidden-file setting to list with, so
    // the folder is let go instead of being retried.
    if (!m_pDataManager->FindTGOption(tgPath, sortType, depth, showHidden)) {
        m_pDataManager->RemoveWatchFile(dirPath);
        m_pDataManager->RemoveChangedDir(dirPath);
        return;
    }
    QList<QFileInfo> listing;
    GetFilesInDir(dirPath, sortType, showHidden, listing);
    const ListedEntries listed = ListedEntriesOf(listing);

    const QString below = AddSuffix(dirPath);
    QList<DispatchLiveFile> removed;
    m_pDataManager->EditGateQueue(tgPath, [&](const RealTimeGate&, QList<DispatchLiveFile>& queue) {
        for (auto it = queue.begin(); it != queue.end();) {
            // Only entries strictly below the folder are judged, since the listing does not
            // contain the folder itself. Example: /g/a/b was queued as an empty folder and now
            // holds y.txt; b is missing from emptyFolders, so its entry goes and y.txt is left to
            // the adding step. A queued hidden file goes too when showHidden is false, because the
            // listing leaves it out.
            if (it->filePath.startsWith(below) &&
                FileIsRemoved(it->filePath, it->type == 0, listed)) {
                removed.append(*it);
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
    });
    // Sorted and logged from a copy, because LogInfo writes to the gate's disk, which must not
    // happen while the queue is locked.
    Dropped dropped;
    for (const DispatchLiveFile& entry : removed) {
        dropped.Add(entry);
        LogInfo(tgPath, "[FileAutoSync] file is removed:" + Describe(entry));
    }
    m_pDataManager->RemoveWatchFiles(dropped.all);
    m_pDataManager->RemoveChangedFiles(dropped.files);
    m_pDataManager->RemoveChangedDirs(dropped.folders);
    if (!removed.isEmpty()) {
        LogInfo(
            tgPath,
            "[FileAutoSync] [Sync dir modified(subfile removed/rename, subdir removed/rename)] " +
                dirPath);
    }

    bool keep = false;
    const QList<DispatchLiveFile> added =
        m_pDataManager->FindAndAddNewDispatchFile(tgPath, listing, &keep);
    QStringList newFiles;
    for (const DispatchLiveFile& entry : added) {
        if (entry.type == 1) {
            newFiles.append(entry.filePath);
        }
        LogInfo(tgPath, "[FileAutoSync] new file:" + Describe(entry));
    }
    // A folder with new content stays queued, so a later pass sees it settle.
    if (!keep) {
        m_pDataManager->RemoveChangedDir(dirPath);
    }
    if (!added.isEmpty()) {
        m_pDataManager->AddWatchFiles(tgPath, depth, newFiles);
        LogInfo(tgPath, "[FileAutoSync] [Sync dir modified(new subfile, new subdir)] " + dirPath);
        // Sent after the new entries are in the queue, so the sender finds them when it wakes.
        emit m_pDataManager->req_autoSendFirstPackage();
    }
}

bool FileAutoSync::SyncFileChanged() {
    const QString filePath = m_pDataManager->GetFrontChangedFile();
    if (filePath.isEmpty()) {
        return false;
    }
    const QString tgPath = IntactGateHolding(filePath, &DataManager::RemoveChangedFile);
    if (tgPath.isEmpty()) {
        return true;
    }
    // Read before the queue is locked: the gate's disk may keep this thread waiting.
    const bool exists = QFile::exists(filePath);
    // For a missing file these values mean nothing; the edit below erases the entry before it
    // would use them.
    const qint64 modified = QFileInfo(filePath).lastModified().toMSecsSinceEpoch();
    quint64 size = 0;
    const bool sized = GetFileSize(filePath, &size) == 0;
    // Stays empty when the queue holds no such file, and then nothing is logged.
    QString logLine;
    m_pDataManager->EditGateQueue(tgPath, [&](const RealTimeGate&, QList<DispatchLiveFile>& queue) {
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (it->filePath != filePath || it->type != 1) {
                continue;
            }
            if (!exists) {
                // Erasing invalidates the iterators, so the loop has to be left at once.
                queue.erase(it);
                logLine = "[FileAutoSync] [Sync file removed/rename] " + filePath;
                return;
            }
            // The sender takes a file only while its size on disk equals the one kept here.
            it->lastModifiedTime = modified;
            // When the size could not be read, the earlier one stays instead of being replaced by
            // 0.
            if (sized) {
                it->size = size;
            }
            logLine = "[FileAutoSync] [Sync file modified] " + filePath;
            return;
        }
    });
    if (!logLine.isEmpty()) {
        LogInfo(tgPath, logLine);
    }
    if (!exists) {
        m_pDataManager->RemoveWatchFile(filePath);
    }
    // Done even when no entry matched, so that the file does not hold the front of the queue.
    m_pDataManager->RemoveChangedFile(filePath);
    return true;
}
