// Turns changes in the active user's gate folders into work for the synchroniser: a
// file-system watcher whose watched paths follow the gate store's watch list, and a repeating
// timer that queues every enabled gate for a full rescan. Every notification only puts a path
// into one of the store's changed queues; all file-system reading is the synchroniser's.
#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QTimer>

class DataManager;
class QFileSystemWatcher;

class FileAutoWatch : public QObject {
    Q_OBJECT

public:
    // How often every enabled gate is queued for a full rescan (on the process's clock).
    static constexpr int kRescanIntervalMs = 10000;

    // Moves itself to its own thread and starts it; the timer belongs to the calling thread,
    // which must run an event loop.
    explicit FileAutoWatch(DataManager* dataManager, QObject* parent = nullptr);
    // RequestStop, and waits for the thread without a limit.
    ~FileAutoWatch() override;

    // Stops the timer and asks the thread to drop its watcher and end; pending notifications
    // are dropped. On the thread that made this object; nothing waits.
    void RequestStop();
    // Whether the thread has ended by `deadline` (it may be stuck adding a watch on a disk
    // that does not answer).
    bool WaitWithin(QDeadlineTimer deadline);

private slots:
    void onFileChanged(const QString& path);
    void onDirectoryChanged(const QString& path);
    void onAddWatchFiles(const QStringList& paths);
    void onRemoveWatchFiles(const QStringList& paths);
    void onAllTGPathChanged();

private:
    QThread m_thread;
    // Made, used and deleted on m_thread only: a file-system watcher is not safe across threads.
    QFileSystemWatcher* m_pWatcher = nullptr;
    DataManager* m_pDataManager;
    QTimer m_timer;
    bool m_stopRequested = false;
};
