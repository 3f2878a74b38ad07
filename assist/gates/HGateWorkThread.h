// The gate controller: builds the active user's gate engine (icon messenger, gate store,
// sender, synchroniser, watcher) when the core reports a user session and tears it down at its
// end, carries out the gate operations of the local API, and turns the core's upload
// notifications for gate entries into stored states, icons and the keep / delete / move of the
// uploaded entries. It lives on a thread of its own, where the core's signals reach it queued.
#pragma once

#include "gates/TGBase.h"
#include "gates/TGFile.h"

#include "dispatch/QueueMove.h"

#include <QDeadlineTimer>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>

class CoreGateUploadCalls;
class DataManager;
class FileAutoOverlayIcon;
class NorixCore;
struct GateEngine;

class HGateWorkThread : public QObject {
    Q_OBJECT

public:
    // Result codes of the gate operations.
    enum Code {
        kDone = 0,
        kNoSession = 1,
        kRefused = 150,  // empty or unusable path, or the gate store refused
        kNotOwner = 153,
        kGateAbove = 154,  // a folder above is a gate, or the folder lies around a gate
        kAlreadyGate = 155,
        kNoSuchGate = 156,
    };

    // How long the end of a session's engine, on the controller's thread, waits for its
    // threads before it leaves them behind.
    static constexpr std::chrono::milliseconds kEngineEndLimit{1000};

    explicit HGateWorkThread(NorixCore* core, QObject* parent = nullptr);
    // Stop without a limit.
    ~HGateWorkThread() override;

    // Asks the controller's thread, after the slots queued before, to end the session's
    // engine by `deadline` and then itself; the core's notifications no longer reach it.
    // Nothing waits; a later call changes nothing. On the thread that made this object.
    void RequestStop(QDeadlineTimer deadline);
    // Waits until `deadline` for what RequestStop asked. False when something did not end in
    // time (stuck on a disk that does not answer), or an engine was left behind before: this
    // object must then be kept, with the core its threads may still call.
    bool WaitStopped(QDeadlineTimer deadline);
    bool Stop(QDeadlineTimer deadline) {
        RequestStop(deadline);
        return WaitStopped(deadline);
    }

    // Gate operations, called on the caller's thread; each holds the session lock throughout,
    // so the engine cannot be replaced under it.
    int CreateTransGate(const TGBase& base, int enable, RealTimeGate& out);
    int DeleteTransGate(const QString& tgPath);
    int UpdateTransGate(const QString& tgPath, const TGBase& base);
    int GetTransGate(const QString& tgPath, RealTimeGate& out);
    int GetTransGateList(QList<RealTimeGate>& out);
    int MoveTransGate(const QString& tgPath, std::optional<QueueMove> move);
    int SetTransGateIndex(const QString& tgPath, int index);
    int StartTransGate(const QString& tgPath);
    int StopTransGate(const QString& tgPath);

    // True where the file manager's icon companion can be used (macOS 10.1 and later).
    static bool IsOverlayActive();
    // The uploadedOption a gate keeps after an update: without icons "keep" would show nothing,
    // so such gates move their uploaded entries into "Sent".
    static qint8 UpdatedUploadedOption(qint8 given);

    // Upload outcomes (GateUploadOutcome.cpp), on the controller's thread. Each answers
    // whether the entry is gone from the gate (moved or deleted); a refused or failed one is
    // left where it is with its row.
    bool Move2Sent(const QString& tgPath, const TGFile& row);
    bool DeleteUploadedEntry(const QString& tgPath, const TGFile& row);
    // Removes a file of the gate; falls back on the owner's write bit of the file and of its
    // read-only folders below the gate, each restored afterwards.
    bool RemoveGateFile(const QString& tgPath, const QString& path);
    bool recursiveRemoveReadOnlyDirFile(const QString& topDir, const QString& nowDir,
                                        const QString& endFile);
    // Removes the entry's top folder below the gate when no file is left in it; only empty
    // folders (or ones holding only ".DS_Store") are removed.
    void removeTgTopDir(const QString& path, const QString& tgPath);
    static void getDirFileNumbers(const QString& path, int& count);

private slots:
    void on_usrActiveApp(QString userId);
    void on_usrCloseActiveApp(QString userId);
    void on_tgFile_uploadStart(QString tgPath, QString fileID);
    void on_tgFile_uploadStop(QString tgPath, QString fileID);
    void on_tgFile_uploadFinish(QString tgPath, QString fileID);
    void onUpdateParentIcon(QString path);

private:
    // Runs `operation` under the session lock when a session is active; 1 otherwise.
    template <typename Operation>
    int InSession(Operation operation);
    // The gates' rows with this file id, set to `state` with their icon requested.
    QList<TGFile> MarkUploadState(const QString& tgPath, const QString& fileID, int state,
                                  void (FileAutoOverlayIcon::*icon)(const QString&));
    void UnregisterEnabledGates();
    // Takes the session's engine out, under the session lock, its gates unregistered.
    std::unique_ptr<GateEngine> TakeEngine();
    // Ends an engine taken out (GateEngine::End), noting one left behind.
    void EndEngine(std::unique_ptr<GateEngine> engine, QDeadlineTimer deadline);
    void WatchGate(const QString& tgPath);
    void UnwatchGate(const QString& tgPath);

    QThread m_thread;
    bool m_bActive = false;
    QMutex m_mutex;  // guards the flag and the engine against the gate operations
    QString m_userId;
    NorixCore* m_pCore;
    std::unique_ptr<CoreGateUploadCalls> m_pUploadCalls;
    std::unique_ptr<GateEngine> m_engine;  // the session's; made and ended on m_thread
    // The engine's store and icon messenger while it runs.
    DataManager* m_pDataManager = nullptr;
    FileAutoOverlayIcon* m_pOverlayIcon = nullptr;
    std::atomic<bool> m_engineLeftBehind{false};
    bool m_stopRequested = false;
};
