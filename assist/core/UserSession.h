// UserSession: the signed-in user's session of the core. It holds the kit handle, the user's
// fields (active key, token, server, user id, folders), the session's parts (task store,
// dispatchers, file-access context, snapshot cache, system watch) and the locks over them;
// it activates and closes the session, answers the page's polls, runs the heart timer and
// re-registration, takes the kit's events, makes the REST queries of the session and keeps
// the retry counters, the bit-rate history and the stored files set aside.
// Made by NorixCore on the GUI thread; signals emitted on other threads reach its slots
// queued, on the GUI thread. It asks the rest of the core through SessionHost.
//
// The implementation is split by concern: UserSession.cpp (construction, guard, network-out
// flag, retry counters, what settings tell the parts), UserSessionActivation.cpp,
// UserSessionClose.cpp, UserSessionKeepAlive.cpp, UserSessionEvents.cpp, UserSessionRest.cpp,
// UserSessionRecords.cpp (bit-rate history and stored files set aside).
#pragma once

#include "core/AppSession.h"
#include "core/ClientIdentity.h"
#include "core/CoreResult.h"
#include "core/DamagedFile.h"
#include "core/RetryCounters.h"
#include "core/SessionUse.h"

#include "dispatch/BitRateHistory.h"

#include "NorixKit.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

class CoreDispatchHost;
class NorixDao;
class NorixDispatch;
class NorixDownloadDispatch;
class NorixUploadDispatch;
class QDeadlineTimer;
class QThreadPool;
class QTimer;
class SessionHost;
struct PackageEvent;
struct RealTimeTask;
struct RestServer;
struct TaskEvent;

// Called by session activation when the browser type asks the shell to leave its own view.
using func_browserActive = void (*)();

class UserSession : public QObject {
    Q_OBJECT

public:
    UserSession(SessionHost& host, ClientIdentity identity, QObject* parent = nullptr);
    ~UserSession() override;

    const ClientIdentity& Identity() const { return m_Identity; }
    // The kit's active user name; empty without a kit handle or before activation.
    QString GetCurrentUserName();
    void RegisterBrowserActive(func_browserActive callback);

    // The process-wide network-out flag: true while the kit reports the server unreachable.
    static bool IsOutNetwork();
    static void SetOutNetwork(bool out);

    // 13 network out, 1 or 15 no session, 7 a session part missing, else 0.
    int CheckSession();
    // The session's parts under the session lock, with the guard's code at that moment.
    SessionUse UseSession();
    // The parts as they are now: valid only while the caller holds a SessionUse.
    SessionParts Parts();

    // Per-file retry counters, by exact file id.
    int GetFileAbnormalNum(const QString& fileId);
    void NewAbnormalFile(const QString& fileId);
    void RemoveAbnormalFile(const QString& fileId);
    void ClearAbnormalFile();

    // Activation (UserSessionActivation.cpp): 0, 18 (another user's session, taskNumber set)
    // or the failing kit call's code; the outs are written as far as the activation got.
    // NRX_E_STOP_PENDING at once while a dispatcher left behind by a close is still in the
    // kit session that a new one would end, and within a close's time while a request still
    // holds the session that a close left to it. NRX_E_CANCELLED when a close was asked after
    // it began: a sign-out wins over a sign-in under way.
    int ActiveApp(int protocol, const QString& domain, int port, const QString& token, int isForce,
                  int browserType, QString& appVersion, QString& activeKey, int& taskNumber);
    // Close (UserSessionClose.cpp); reason 19: closed from the desktop. 1 when none is active.
    // The session's server requests in flight end at once instead of at their time-outs.
    // Answers within 2 s (and the quarter of a second a kit thread left behind may take):
    // what may not answer gets 1 s together, each wait within what the earlier ones left,
    // and the end of the kit's session on the server 1 s more. A sign-in under way that does
    // not come back within the close's time (stuck on a disk that does not answer) is left
    // what it holds, and the close answers NRX_E_STOP_PENDING; back, it ends what it made.
    // A request that still holds the session then (stuck on a disk that does not answer) is
    // left every part of it, freed or taken away only by a later close or sign-in that finds
    // the session let go: the session is no longer active, its dispatchers hand nothing more
    // over, and the close answers NRX_E_STOP_PENDING. So it does when a dispatcher's thread
    // is still in a kit call (the build of a download on a folder that does not answer): it
    // is left behind with the session's store, file access and kit session.
    int CloseActiveApp(int reason);
    // The program ends: every server request in flight, the kit's and the core's own, ends
    // at once and later ones fail, so that nothing on the way out waits for a silent server.
    // Any thread.
    void EndServerRequests();
    int SetActiveFlag(bool active);
    // The server's answer to an activation with token, asked before a forced activation
    // ends the current session: 0, or the code the kit's activation would give.
    int CheckForcedToken(int protocol, const QString& domain, int port, const QString& token);
    // 0 when key is the active key (compared in constant time), else 9.
    int Authentication(const QString& key);
    bool IsActive() const { return m_IsActive; }
    int IsActiveNow();
    bool ActiveIsKicked();

    // The page's polls (UserSessionKeepAlive.cpp), with the event lists of the host.
    int KeepAlive(QList<PackageEvent>& packageEvents, QList<TaskEvent>& taskEvents,
                  QList<RealTimeTask>& tasks);
    int GetAliveInfo(QList<TaskEvent>& taskEvents, QList<RealTimeTask>& tasks);
    // Stamps the page's last poll now, for the watchdog.
    void StampAlive();

    // Kit events (UserSessionEvents.cpp), run under the session lock; EventCallback's work.
    int HandleKitEvent(int event, const EventInfo_t& info, bool outNetwork);
    // The merged entry's member rows and members go.
    void RemoveLocalSmallFileRecord(const QString& mergedPath);

    // Bit-rate history of the session's tasks, filed under the session's server domain.
    void AddTaskBitRate(const QString& taskId, qint32 bitRate);
    void SaveBitRate(const QString& taskID);
    int ReadBitRate(const QString& taskID, int start, int& cycle, QVector<qint32>& samples);
    void RemoveBitRate(const QString& taskID, const BitRateHistory::KnownTask& known);

    // Stored files found damaged and moved aside (or, when not a file, left where they could
    // not be moved from) and files a change could not be written to, since the last call,
    // each handed out once; sig_storedFileSetAside announces them. A file not saved is told
    // once per run.
    QList<SetAsideFile> TakeSetAsideFiles();
    void SetAsideStoredFile(const QString& path, SetAsideFile::Why why = SetAsideFile::Why::Damaged,
                            const QStringList& resetKeys = {});
    void TellStoredFileNotSaved(const QString& path);

    // The session and server of a REST request, copied under the state lock, with the kit
    // handle's TLS settings (UserSessionRest.cpp).
    AppSession MakeAppSession(RestServer& server);

    // What a setting tells the dispatchers and the file-access context; nothing while no
    // session holds them.
    void DispatchStartAll(NRXDirection direction);
    void DispatchStopAll(NRXDirection direction);
    void DispatchSetConcurrency(NRXDirection direction, int count);
    void DispatchSetDownloadDir(const QString& path);

    // The user's fields, copied under the user lock.
    QString Domain();
    QString UserId();
    QString TempDir();
    QString KitLogFile();

    // Re-registration's state (GUI thread): a request in flight; failures in a row.
    bool ReRegistering() const { return m_ReRegistering; }
    int ActiveRetryCount();
    // Whether the page has still to be told of a close from the desktop.
    bool UserClosed();
    const QTimer& HeartTimer() const { return *m_HeartTimer; }

    // For tests that drive the session's users without a kit session: what activation would
    // put in place. Parts given stay their maker's, who takes them out again (null) before
    // the session ends; Parts() gives the cache and watch to put back.
    void SetActiveForTest(bool active, bool kicked);
    void InstallPartsForTest(const SessionParts& parts);
    void SetKitHandleForTest(NRXHandle_t* handle);
    void SetServerForTest(int protocol, const QString& domain, int port, const QString& token);
    void SetFoldersForTest(const QString& tempDir, const QString& kitLogFile);

public slots:
    // The heart timer: the watchdog of the page's polls and plan mode 2's start time.
    void onHeartTimeout();

signals:
    void sig_usrActiveApp(QString usrID);
    void sig_usrCloseActiveApp(QString usrID);
    void sig_tgFile_uploadStart(QString tgPath, QString fileID);
    void sig_tgFile_uploadInterrupt(QString tgPath, QString fileID);
    void sig_tgFile_uploadFinish(QString tgPath, QString fileID);
    void sig_online();
    void sig_offline(int code);
    void sig_IOOverload();
    void sig_IOOverloadLifted();
    void sig_networkDisconnect();
    void sig_storedFileSetAside();
    void event_package(QString pkgID, QString projectID, int event, int error);

private slots:
    void onOnline();
    void onOffline(int code);
    void onIOOverload();
    void onIOOverloadLifted();

private:
    void HandleStop(NRXDirection direction, const QString& fileId, int code, bool outNetwork);
    // An upload's transfer starts: the opens of its sources must find the files its records
    // hold; a record without one takes the file there now and stores it. Under
    // m_lock_session.
    void ExpectUploadSources(const QString& fileId);
    // 0 while the upload's sources are the files its records hold; else the stop code the
    // change means (27 for a plain file, 12 for a member of a merged entry). Under
    // m_lock_session.
    int SourceChangeCode(const QString& fileId);
    // Activation steps after the kit session exists; on failure everything they made is
    // undone and the failing code answered.
    int BuildSession(const QString& userId, QString& tempDir);
    bool MakeTempFolder(const QString& folder);
    int RegisterFileStore(const QString& fileDb);
    void UndoSession(const QStringList& madeFolders);
    // How long a close waits, all told, for what may not answer, each wait within what the
    // earlier ones left: a sign-in under way, a request that holds the session, the
    // dispatchers' threads (both at once) and the kit's transfers and threads.
    // The kit's end of the session on the server takes at most 1 s more.
    static constexpr std::chrono::seconds kCloseWait{1};
    // Close steps, under m_mutex_active, by endBy. The session's parts are taken away and
    // ended, with the kit's session: the kit's answer, or NRX_E_STOP_PENDING when a request
    // still holds the session (the parts are left to it) or a dispatcher was left behind.
    int EndSessionParts(const QDeadlineTimer& endBy);
    void LeavePartsToRequest();
    // The dispatchers' threads end by endBy, or those that did not are kept for the rest of
    // the process with the store they write (false).
    bool EndDispatchers(NorixDownloadDispatch* download, NorixUploadDispatch* upload, NorixDao* dao,
                        const QDeadlineTimer& endBy);
    // While cancelled, the handle's server requests in flight end at once and new ones fail.
    static void SetKitRequestsCancelled(NRXHandle_t* handle, bool cancelled);
    // Whether a dispatcher left behind by a close is still in the kit. Under m_mutex_active.
    bool KitHeldByLeftDispatcher() const;
    // Server code 1163: registers the client again on m_RestWorker, one attempt at a time
    // (reports that arrive meanwhile are run after it), and counts each outcome on the GUI
    // thread for the session that made the attempt.
    void ReRegister();
    void StartReRegister();
    void FinishReRegister(quint64 session, int result);

    SessionHost& m_Host;
    const ClientIdentity m_Identity;

    // Lock order, outermost first. A path takes a lock only while it holds none listed after
    // it; with a writer of m_lock_session queued between two readers, any other order can
    // deadlock (SessionCloseRaceTest checks it under the thread sanitizer):
    //   1. m_mutex_active (activation and close as wholes)
    //   2. m_lock_session (read or write)
    //   2a. the settings store's plan lock (SettingsStore.h): a plan change takes it inside a
    //      session use and starts or stops tasks under it, re-entering the session lock only
    //      as the reader it already is
    //   3. m_mutex_network (the network-out flag)
    //   4. m_mutex_user
    //   5. the session parts' own locks (dispatchers, cache, IOContext, DAO), which never
    //      take a lock above while they hold theirs; the cache's refresh reads the network
    //      flag under its refresh lock, which no path takes with m_mutex_network held
    //   6. the web events' and the file choice's locks, the settings store's record lock, the
    //      retry counters' and the bit-rate history's locks: nothing under them
    // The task service keeps no lock: it holds the session lock (UseSession) only within one
    // operation, never across a server query or the kit's package call.
    // The host is called with at most m_mutex_active and a read hold of m_lock_session.
    QMutex m_mutex_active;
    // Guards the per-session objects (m_Dao, both dispatchers, m_IOContext) against their
    // deletion: every user on another thread holds it for reading; close and activation
    // swap the pointers under it for writing and delete outside it. Recursive, so a
    // thread that holds it may take it again while a writer waits.
    QReadWriteLock m_lock_session{QReadWriteLock::Recursive};
    NRXHandle_t* m_KitHandle = nullptr;
    // m_KitHandle once opened, for EndServerRequests on any thread.
    std::atomic<NRXHandle_t*> m_OpenedKitHandle{nullptr};
    std::atomic<bool> m_ProgramEnding{false};
    NorixDao* m_Dao = nullptr;
    NorixUploadDispatch* m_UploadDispatch = nullptr;
    NorixDownloadDispatch* m_DownloadDispatch = nullptr;
    IOContext* m_IOContext = nullptr;
    // Dispatchers a close left behind, kept for the rest of the process: the kit session
    // they are in is not ended until they are back. Under m_mutex_active.
    std::vector<const NorixDispatch*> m_LeftDispatchers;
    // A close found the session held by a request and left it the parts, which stay in
    // place, the session inactive, until a close or sign-in takes them. Under m_mutex_active.
    bool m_PartsLeftToRequest = false;
    // Closes asked so far, each counted before it waits for m_mutex_active: a sign-in ends
    // itself when one was asked after it began, so that a sign-out that gave up waiting for it
    // still holds.
    std::atomic<quint64> m_ClosesAsked{0};
    NorixCache* m_Cache = nullptr;
    SystemWatch* m_SystemWatch = nullptr;
    std::unique_ptr<CoreDispatchHost> m_DispatchHost;
    QTimer* m_HeartTimer = nullptr;
    QThreadPool* m_RestWorker = nullptr;  // re-registration requests, off the GUI thread
    bool m_ReRegistering = false;         // GUI thread only
    func_browserActive m_BrowserActive = nullptr;

    std::atomic<bool> m_IsActive{false};  // read without a lock by IsActive
    // The user's fields and flags.
    QMutex m_mutex_user;
    qint32 m_ActiveRetryCount = 0;
    // A new number for each session opened or closed, so that a re-registration's result
    // counts only for the session that asked for it; and the 1163 reports of this session
    // that wait for the running attempt.
    quint64 m_SessionSerial = 0;
    int m_PendingReRegisters = 0;
    qint64 m_LastAliveTime = 0;
    bool m_IsKicked = false;
    bool m_IsUserClosed = false;
    QString m_ActiveKey;
    QString m_Token;
    QString m_UserId;
    QString m_Domain;
    qint32 m_Protocol = 0;
    qint32 m_Port = 0;
    QString m_TempDir;
    QString m_KitLogFile;
    QList<SetAsideFile> m_SetAsideFiles;
    QStringList m_NotSavedTold;

    RetryCounters m_RetryCounters;  // holds its own lock
    BitRateHistory m_TaskBitRates;  // holds its own lock

    static bool m_OutNetwork;
    static QMutex m_mutex_network;
};
