// The thread that uploads the contents of transfer gates. It sleeps until the gate store asks
// for a package, then takes the first gate in send order with a sendable batch at the head of
// its queue (at most the gate's package size in bytes and 2000 entries), makes a package of it
// through the core, records every entry in the gate's tg_file table, takes the entries out of
// the queue and creates the package's upload task. The gate list is never locked across a
// server call.
#pragma once

#include "gates/DispatchGate.h"

#include <QHash>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

class DataManager;
class GateUploadCalls;

// The sum of the entries' sizes.
quint64 CountFileEntSize(const QList<DispatchLiveFile>& entries);

class FileAutoSend : public QThread {
    Q_OBJECT

public:
    static constexpr int kPassPauseMs = 2000;  // at most one pass per pause (process clock)
    static constexpr int kMaxBatchEntries = 2000;

    // Starts the thread, which waits for the first request. `calls` reach the core; both
    // pointers stay the caller's and must outlive the sender.
    FileAutoSend(DataManager* dataManager, GateUploadCalls* calls, QObject* parent = nullptr);
    // RequestStop, and waits for the thread without a limit, including a pass that is
    // talking to the server.
    ~FileAutoSend() override;

    // Ends the loop after the pass in progress, without waiting for it (QThread::wait does,
    // with a limit); later requests are ignored.
    void RequestStop();

    // One pass: 0 a package was made, -1 nothing to send, -2 try again soon. Runs on the
    // sender's thread only.
    int AutoSendLiveFiles();

protected:
    void run() override;

private slots:
    void onAutoSendFirstPackage();
    void onAutoSendNextPackage();

private:
    struct Look {
        quint64 size = 0;
        qint64 modifiedMs = 0;
        bool operator==(const Look& other) const {
            return size == other.size && modifiedMs == other.modifiedMs;
        }
    };
    enum class Readiness { Ready, Missing, Unsettled };

    // A file is taken only when it exists with its queued size and the same size and
    // modification time as at the previous pass: a file still being copied is left queued.
    Readiness Check(const DispatchLiveFile& entry, QHash<QString, Look>& nextLooks) const;
    // The batch at the head of the gate's queue (copies); empty when nothing there is sendable.
    // Sets *unsettled when a file was left because it is still changing.
    QList<DispatchLiveFile> FormBatch(const QString& tgPath, RealTimeGate& gate,
                                      QHash<QString, Look>& nextLooks, bool* unsettled);
    // Takes the batch's entries out of the queue and forgets their watched and changed paths.
    void Dequeue(const QString& tgPath, const QList<DispatchLiveFile>& batch);

    // Set before the thread starts, so that a stop asked before run() begins still stops it.
    bool m_bRunning = true;
    QMutex m_mutex;  // guards the three flags
    bool m_bFirstPackage = false;
    bool m_bWakeUp = false;
    QWaitCondition m_waitCondition;  // requests
    QWaitCondition m_stopCondition;  // cuts the pause short when the loop is to end
    DataManager* m_pDataManager;
    GateUploadCalls* m_pCalls;
    QHash<QString, Look> m_looks;  // the previous pass's look at each file it examined
};
