// The thread that reconciles the active user's gate queues with the disk. Every pass takes
// the oldest changed folder (or, when none is queued, the oldest changed file) from the gate
// store, drops the queued entries that have gone, refreshes those that changed, queues new
// files and empty folders, and wakes the sender when something new was queued. A gate whose
// folder or metadata has gone is dropped from memory.
#pragma once

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

class DataManager;

class FileAutoSync : public QThread {
    Q_OBJECT

public:
    // The pause between two passes (on the process's clock).
    static constexpr int kPassPauseMs = 2000;

    explicit FileAutoSync(DataManager* dataManager, QObject* parent = nullptr);
    // RequestStop, and waits for the thread without a limit.
    ~FileAutoSync() override;

    // Ends the loop after the pass in progress, without waiting for it (QThread::wait does,
    // with a limit).
    void RequestStop();

    // One step each; false only when their queue was empty.
    bool SyncDirChanged();
    bool SyncFileChanged();

signals:
    void tgRemoved(QString tgPath);

protected:
    void run() override;

private:
    // False when the gate's folder, ".tg", tgbase.dat or tgfile.db is missing; the gate is then
    // dropped from memory with its watched and changed paths and tgRemoved is emitted.
    bool KeepIntactGate(const QString& tgPath);
    // The gate holding `path` when it is intact; "" when there is none (the path is then
    // unwatched and taken out of its changed queue with `forgetChanged`) or it was dropped.
    QString IntactGateHolding(const QString& path,
                              void (DataManager::*forgetChanged)(const QString&));
    void DropVanishedFolder(const QString& tgPath, const QString& dirPath);
    void SyncExistingFolder(const QString& tgPath, const QString& dirPath);

    bool m_bRunning = false;
    QMutex m_mutex;  // guards m_bRunning; the pause waits on m_stopped with it
    QWaitCondition m_stopped;
    DataManager* m_pDataManager;
};
