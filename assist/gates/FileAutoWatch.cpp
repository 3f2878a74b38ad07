/*
 * Carries signals between two threads. The object's slots run on m_thread, where the watcher
 * lives, while m_timer ticks on the thread that made the object, and Qt queues the calls across.
 * Order matters at both ends: the watcher is created by the first call queued to m_thread and
 * deleted by one queued after the connections are cut, so the slots that use it find it there.
 */
#include "gates/FileAutoWatch.h"

#include "base/Clock.h"
#include "gates/DataManager.h"

#include <QDebug>
#include <QFileSystemWatcher>

FileAutoWatch::FileAutoWatch(DataManager* dataManager, QObject* parent)
    : QObject(parent), m_pDataManager(dataManager) {
    connect(m_pDataManager, &DataManager::req_AddWatchFiles, this, &FileAutoWatch::onAddWatchFiles);
    connect(m_pDataManager, &DataManager::req_RemoveWatchFiles, this,
            &FileAutoWatch::onRemoveWatchFiles);
    connect(&m_timer, &QTimer::timeout, this, &FileAutoWatch::onAllTGPathChanged);
    // Qt moves only an object without a parent, so `parent` has to be null for the slots to run on
    // m_thread. m_timer is a member, not a child, and stays behind.
    moveToThread(&m_thread);
    // Queued before the thread starts, so it runs ahead of every watch-list change.
    QMetaObject::invokeMethod(this, [this] {
        m_pWatcher = new QFileSystemWatcher();
        connect(m_pWatcher, &QFileSystemWatcher::fileChanged, this, &FileAutoWatch::onFileChanged);
        connect(m_pWatcher, &QFileSystemWatcher::directoryChanged, this,
                &FileAutoWatch::onDirectoryChanged);
    });
    m_thread.start(QThread::InheritPriority);
    m_timer.start(nrx::currentClock().timerIntervalMs(kRescanIntervalMs));
}

FileAutoWatch::~FileAutoWatch() {
    RequestStop();
    m_thread.wait();
}

void FileAutoWatch::RequestStop() {
    // The destructor calls this again after an explicit stop; a second call must not queue another
    // deletion.
    if (m_stopRequested) {
        return;
    }
    m_stopRequested = true;
    m_timer.stop();
    disconnect(m_pDataManager, nullptr, this, nullptr);
    disconnect(&m_timer, nullptr, this, nullptr);
    // The watcher goes on its own thread, which then ends; queued notifications before it run.
    QMetaObject::invokeMethod(this, [this] {
        delete m_pWatcher;
        m_pWatcher = nullptr;
        m_thread.quit();
    });
}

bool FileAutoWatch::WaitWithin(QDeadlineTimer deadline) {
    return m_thread.wait(deadline);
}

// Qt reports a modified, renamed or deleted file with the same signal; the synchroniser finds out
// which by looking at the disk.
void FileAutoWatch::onFileChanged(const QString& path) {
    m_pDataManager->AddChangedFile(path);
}

void FileAutoWatch::onDirectoryChanged(const QString& path) {
    m_pDataManager->AddChangedDir(path);
}

void FileAutoWatch::onAddWatchFiles(const QStringList& paths) {
    // Paths the platform refuses stay unwatched; the timer's rescan still finds their changes.
    m_pWatcher->addPaths(paths);
}

void FileAutoWatch::onRemoveWatchFiles(const QStringList& paths) {
    qDebug() << "onRemoveWatchFiles" << paths;
    m_pWatcher->removePaths(paths);
}

// Queues the gate folders themselves, so SyncDirChanged lists each gate from its top and reaches
// places that have no watch.
void FileAutoWatch::onAllTGPathChanged() {
    const QStringList tgPaths = m_pDataManager->GetTGPaths();
    if (!tgPaths.isEmpty()) {
        m_pDataManager->AddChangedDirs(tgPaths);
    }
}
