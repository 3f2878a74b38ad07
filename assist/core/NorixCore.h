// NorixCore: the centre of the desktop program. One instance, made by the shell on the GUI
// thread, living until the process ends. It keeps the settings, the application identity
// and versions, the kit handle and the signed-in user's session, and the locks over them.
//
// Locks: m_mutex_active (activation and close) before m_mutex_state (settings, identity,
// session fields, flags); m_mutex_state is released before kit calls and signal emissions.
// Signals emitted on other threads reach the core's slots queued, on the GUI thread.
//
// The implementation is split by concern: NorixCore.cpp (construction, versions, retry
// counters, session guard), NorixCoreSettings.cpp, NorixCoreIdentity.cpp,
// NorixCoreSession.cpp (session, keep-alive, network and event slots),
// NorixCoreFileChoice.cpp and NorixCoreDispatchLinks.cpp (what settings tell the session's
// dispatchers and file-access context).
#pragma once

#include "core/AbnormalFile.h"
#include "core/AppSession.h"
#include "core/CoreResult.h"
#include "core/DamagedFile.h"
#include "core/SessionUse.h"
#include "core/SettingOptions.h"
#include "core/TaskHost.h"

#include "dispatch/BitRateHistory.h"

#include "NorixKit.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QThreadPool>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWaitCondition>

#include <atomic>
#include <memory>

class QThreadPool;
class QTimer;
class NorixDao;
class NorixUploadDispatch;
class NorixDownloadDispatch;
class NorixCache;
class SystemWatch;
class CoreDispatchHost;
struct IOContext;
struct PackageEvent;
struct TaskEvent;
struct RestServer;
struct PortalFile;
struct FileAttr;
class FileChooser;
class NorixDispatch;
class TaskService;
struct RealTimeTask;
struct RealTimeFile;

// Called by session activation when the browser type asks the shell to leave its own view.
using func_browserActive = void (*)();

// The kit's notifier of a user session; user is the NorixCore. Runs on the kit's threads;
// -1 when there is no record, no core or no session (the event is then ignored), else 0.
int EventCallback(void* handle, int event, void* info, void* user);

// Writes the wall-clock epoch seconds followed by text into buffer (size bytes, cut and
// terminated there). 0, or -1 for a null buffer or text or a size below 1.
int getuniquestring(const char* text, char* buffer, int size);

class NorixCore : public QObject, private TaskHost {
    Q_OBJECT

public:
    // appKey: the application key the shell was built with; appType: 1 for the shell.
    NorixCore(const QString& appKey, int appType, QObject* parent = nullptr);
    ~NorixCore() override;

    // Identity and versions.
    int GetAppType();
    int GetAppVersion(QString& coreVersion, QString& kitVersion, QString& zeltVersion);
    QString GetAppVersionCode();
    QString Get_Deviceuuid();
    // The kit's active user name; empty without a kit handle or before activation.
    QString GetCurrentUserName() override;
    void RegisterBrowserActive(func_browserActive callback);

    // The process-wide network-out flag: true while the kit reports the server unreachable.
    static bool IsOutNetwork();
    static void SetOutNetwork(bool out);

    // The checks most public operations begin with: 13 network out, 1 or 15 no session,
    // 7 a session part missing, else 0.
    int CheckSession();
    // The session's parts under the session lock, with the guard's code at that moment.
    SessionUse UseSession() override;

    // Per-file retry counters, by exact file id.
    int GetFileAbnormalNum(const QString& fileId);
    void NewAbnormalFile(const QString& fileId);
    void RemoveAbnormalFile(const QString& fileId);

    // Session activation and close (NorixCoreActivation.cpp). ActiveApp answers 0, 18
    // (another user's session, taskNumber set) or the failing kit call's code; the outs are
    // written as far as the activation got.
    int ActiveApp(int protocol, const QString& domain, int port, const QString& token,
                  int isForce, int browserType, QString& appVersion, QString& activeKey,
                  int& taskNumber);
    // Ends the user session (reason 19: closed from the desktop); 1 when none is active.
    int CloseActiveApp(int reason);
    int SetActiveFlag(bool active);
    // 0 when key is the active key (compared in constant time), else 9.
    int Authentication(const QString& key);
    bool IsActive();
    int IsActiveNow();
    bool ActiveIsKicked();
    void ClearAbnormalFile();

    // Kit events (NorixCoreEvents.cpp): the merged entry's member rows and members go.
    void RemoveLocalSmallFileRecord(const QString& mergedPath);
    // Bit-rate history (NorixCoreBitRate.cpp). One rate sample of a transferring task.
    void AddTaskBitRate(const QString& taskId, qint32 bitRate);
    // Writes a finished task's samples to its file under the session's server domain.
    void SaveBitRate(const QString& taskID);
    // The samples from index start on, from memory or from the task's file (only for a task
    // the task database knows). 0, or 3 when there is no history.
    int ReadBitRate(const QString& taskID, int start, int& cycle, QVector<qint32>& samples);

    // Settings. Setters answer 0, 13 (network out), 2 (out of range), a kit code (the kit
    // refused the option) or, for the plans, the session guard's code.
    int LoadConfig(SettingOptions& options);
    // Stored files found damaged and moved aside since the last call (NorixCoreStoredFiles.cpp),
    // each handed out once so that the user is told once; sig_storedFileSetAside announces them.
    QList<SetAsideFile> TakeSetAsideFiles();
    // Moves a damaged stored file aside and keeps it for TakeSetAsideFiles.
    void SetAsideStoredFile(const QString& path);
    int GetAllSettings(SettingOptions& options);
    int GetLogLevel();
    QString GetDownloadDir();
    bool GetSubDirAccount();
    bool GetSubDirSender();
    bool GetSubDirWorkspace();
    unsigned long long GetMaxUploadBitrate();
    unsigned long long GetMaxDownloadBitrate();
    unsigned long long GetSmallFileUnit();
    unsigned long long GetMergeFileUnit();
    int GetMaxUploadConcurrentNum();
    int GetMaxDownloadConcurrentNum();
    int GetEncryptionType();
    int GetMtuSize();
    int GetTreatSmallFileType();
    int GetDigestMethod();
    int GetZeltBackendType();
    int GetLanguage();
    int GetUploadPlanMode();
    int GetDownloadPlanMode();
    QString GetUploadPlanTime();
    QString GetLogFile();

    int SetLogLevel(int level);
    int SetDownloadDir(const QString& path);
    int SetIsSubDirAccount(bool on);
    int SetIsSubDirSender(bool on);
    int SetIsSubDirWorkspace(bool on);
    int SetMaxUploadBitrate(unsigned long long bitrate);
    int SetMaxDownloadBitrate(unsigned long long bitrate);
    int SetSmallFileUnit(unsigned long long bytes);
    int SetMergeFileUnit(unsigned long long bytes);
    int SetMaxUploadConcurrentNum(int count);
    int SetMaxDownloadConcurrentNum(int count);
    int SetEncryptionType(int type);
    int SetMtuSize(int size);
    int SetTreatSmallFileType(int type);
    int SetDigestMethod(int method);
    int SetZeltBackendType(int backend);
    int SetLanguage(int language);
    int SetUploadPlan(int mode, const QString& time);
    int SetDownloadPlan(int mode);

    // Server queries over the core's own REST client (no session check: callers check).
    // 0, or 1000 plus the client's result. op 0 upload, 1 download; lists are appended to.
    int ResetDownloadPKGOnServer(const QString& pkgID);
    int GetPackageOnServer(int op, const QString& pkgID, PackageStat_t* package);
    int GetPackageFilesOnServer(int op, const QString& pkgID, int pageNum, int pageSize,
                                int* total, QList<FileStat_t>& files);
    int GetFilesOnServer(int op, const QStringList& fileIDs, QList<FileStat_t>& files);
    int GetFileOnServer(int op, const QString& fileID, FileStat_t* file);

    // Package building. 0 with the package id set; the session guard's code; 11 over 2000
    // entries; -1 no memory for the entries; the kit's code; 5 merged members not stored.
    int CreatePackageV3(const QString& projectID, const QString& title, const QString& notes,
                        QStringList receiverIDs, const QStringList& fileNames,
                        const QStringList& folderNames, int walkFolders, QString& pkgID);
    // From transfer-gate entries: never merged; a zipped bundle's record gets its zip path.
    int CreatePackagePortalV3(const QString& projectID, const QString& title,
                              const QString& notes, QStringList receiverIDs,
                              const QList<PortalFile*>& files, const QList<PortalFile*>& folders,
                              int walkFolders, QString& pkgID);
    // The same three builds over the kit's first package call, which takes no counts:
    // ".DS_Store" files get entries too; the second never merges small files.
    int CreatePackage(const QString& projectID, const QString& title, const QString& notes,
                      QStringList receiverIDs, const QStringList& fileNames,
                      const QStringList& folderNames, int walkFolders, QString& pkgID);
    int CreatePackageTreatSmallFileGeneral(const QString& projectID, const QString& title,
                                           const QString& notes, QStringList receiverIDs,
                                           const QStringList& fileNames,
                                           const QStringList& folderNames, int walkFolders,
                                           QString& pkgID);
    int CreatePackagePortal(const QString& projectID, const QString& title, const QString& notes,
                            QStringList receiverIDs, const QList<PortalFile*>& files,
                            const QList<PortalFile*>& folders, int walkFolders,
                            QString& pkgID);

    // Task creation: a package (gate, upload, download) or server files (upload, download)
    // become one queued task, returned in `task`. 0 (also for a package without files, when
    // no task is made); the session guard's code; 2 no file ids; 4 a file is in a queued
    // task of that direction; a server query's code; 105 (package upload) or 5 not stored.
    // The gate upload and the package download ask each query up to 31 times, 1 s apart.
    int CreateUploadTask(const QString& tgPath, const QString& pkgID, int start,
                         RealTimeTask& task);
    int CreateUploadTask(const QString& pkgID, int start, RealTimeTask& task);
    int CreateUploadTask(const QStringList& fileIDs, int start, RealTimeTask& task);
    int CreateDownloadTask(const QString& pkgID, int start, RealTimeTask& task);
    int CreateDownloadTask(const QStringList& fileIDs, int start, RealTimeTask& task);

    // Task views and commands. 0; the session guard's code; 3 the task is unknown (single
    // task, start upload, file list) or not queued (start download); 5 the task database
    // refused a deletion; 6 the task is not queued or the move is not 0 to 3; a server
    // query's code (package files). Lists are appended to; pages count from 1 (0: all).
    int GetUnfinishedUploadTaskList(int pageNum, int pageSize, int* total,
                                    QList<RealTimeTask>& tasks);
    int GetUnfinishedDownloadTaskList(int pageNum, int pageSize, int* total,
                                      QList<RealTimeTask>& tasks);
    int GetFinishedTaskList(int pageNum, int pageSize, int* total, QList<RealTimeTask>& tasks);
    int GetUploadTask(const QString& taskID, RealTimeTask& task);
    int GetDownloadTask(const QString& taskID, RealTimeTask& task);
    int GetUploadFileList(const QString& taskID, QList<RealTimeFile>& files);
    int GetDownloadFileList(const QString& taskID, QList<RealTimeFile>& files);
    int SearchUnfinishedUploadTasks(const QString& pkgID, QList<RealTimeTask>& tasks);
    int SearchUnfinishedDownloadTasks(const QString& pkgID, QList<RealTimeTask>& tasks);
    int GetTransferringTaskList(QList<RealTimeTask>& tasks);
    int GetUploadPackageFiles(const QString& pkgID, QList<FileStat_t>& files);
    int DeleteUploadFiles(const QString& taskID, const QStringList& fileIDs);
    int DeleteDownloadFiles(const QString& taskID, const QStringList& fileIDs);
    int DeleteUploadTasks(const QStringList& taskIDs);
    int DeleteDownloadTasks(const QStringList& taskIDs);
    // operation: 0 one place up, 1 down, 2 to the beginning, 3 to the end.
    int MoveUploadTask(const QString& taskID, int operation);
    int MoveDownloadTask(const QString& taskID, int operation);
    int SetUploadTaskIndex(const QString& taskID, int index);
    int SetDownloadTaskIndex(const QString& taskID, int index);
    int StartUploadTask(const QString& taskID);
    int StartDownloadTask(const QString& taskID);
    int StopUploadTask(const QString& taskID);
    int StopDownloadTask(const QString& taskID);

    // Events for the web page: reports a task stopped by an error to the server, at most
    // once an hour per task (direction 0 upload, 1 download).
    void SetTransferInterrupt(int direction, const QString& taskID, int error);
    // Frees every queued package and task event (the session closes).
    void ClearEvent();
    // Ends every waiting file or folder choice and waits until the waiters have left; later
    // choices answer as cancelled. Called as the program closes, before the local API stops.
    void ReleaseChooseWaits();
    // The web page's poll: hands over the queued package and task events (appended, the
    // queues emptied) and the tasks now uploading, then downloading, and stamps the poll for
    // the watchdog. 0; 7 a session part is missing; 15 the server ended the session; 19 once
    // after a close from the desktop; 1 no session. The lists stay as they were unless 0.
    int KeepAlive(QList<PackageEvent>& packageEvents, QList<TaskEvent>& taskEvents,
                  QList<RealTimeTask>& tasks);
    // The older poll: hands over every task event of the session not yet taken this way (in
    // arrival order, the history emptied) and the tasks now uploading, then downloading;
    // the watchdog's stamp stays. 0 or the session guard's code; lists are appended to.
    int GetAliveInfo(QList<TaskEvent>& taskEvents, QList<RealTimeTask>& tasks);

    // Places shown in the file manager: 0; 13 network out; the session guard's code; 12 the
    // place is missing or could not be shown; a server query's code (uploaded file).
    int OpenDownloadDir();
    int OpenUploadFileLocation(const QString& fileID);
    int OpenDownloadFileLocation(const QString& fileID);
    int OpenLogFileLocation();

    // File choosing for the web page. The shell registers its dialogs (called on the GUI
    // thread); without them every dialog answers as cancelled. Choosing blocks the calling
    // thread until the dialog closes (a cancelled one answers 0 with nothing chosen); 16
    // while another dialog is open.
    void RegisterFileChooser(FileChooser* chooser);
    int ChooseLocalFiles(QStringList& fileNames);
    int ChooseLocalFolder(QString& folderName);
    // Dropped items found by name and time in the front folder, its parent or the Desktop.
    int DragLocalFiles(const QList<FileAttr>& items, QStringList& fileNames,
                       QStringList& folderNames);
    // Adds the number of files below the folders to count.
    int GetFileNumber(const QStringList& folders, int& count);

signals:
    void sig_usrActiveApp(QString usrID);
    void sig_usrCloseActiveApp(QString usrID);
    void sig_languageChanged(int language);
    void sig_tgFile_uploadStart(QString tgPath, QString fileID);
    void sig_tgFile_uploadInterrupt(QString tgPath, QString fileID);
    void sig_tgFile_uploadFinish(QString tgPath, QString fileID);
    void sig_online();
    void sig_offline(int code);
    void sig_IOOverload();
    void sig_IOOverloadLifted();
    void sig_networkDisconnect();
    void sig_networkDisconnectLifted();
    void sig_storedFileSetAside();
    void request_selectFiles();
    void request_selectFolder();
    void event_package(QString pkgID, QString projectID, int event, int error);
    void event_task(QString taskID, int paramint, int event, int error);

private slots:
    void onHeartTimeout();
    void onOnline();
    void onOffline(int code);
    void onIOOverload();
    void onIOOverloadLifted();
    void onSelectedFiles();
    void onSelectedFolder();
    void onPackageEvent(QString pkgID, QString projectID, int event, int error);
    void onTaskEvent(QString taskID, int paramint, int event, int error);

private:
    friend struct NorixCoreProbe;  // tests set session fields the session code owns
    friend struct SessionProbe;    // tests read the session's parts without changing them
    friend int EventCallback(void* handle, int event, void* info, void* user);
    // Event handling steps, run under the session lock (NorixCoreEvents.cpp).
    int HandleKitEvent(int event, const EventInfo_t& info, bool outNetwork);
    void HandleStop(NRXDirection direction, const QString& fileId, int code, bool outNetwork);
    // Activation steps after the kit session exists; on failure everything they made is
    // undone and the failing code answered (NorixCoreActivation.cpp).
    int BuildSession(const QString& userId, QString& tempDir);
    void UndoSession(const QStringList& madeFolders);
    // Server code 1163: registers the client again on m_RestWorker, one attempt at a time
    // (reports that arrive meanwhile are run after it), and counts each outcome on the GUI
    // thread for the session that made the attempt (NorixCoreKeepAlive.cpp).
    void ReRegister();
    void StartReRegister();
    void FinishReRegister(quint64 session, int result);

    void LoadAppVersionCode();
    void LoadAppIdentityInfo();
    void ApplySettings(const SettingOptions& options);
    // The common setter: network-out check, then the outside effect, then member and key.
    template <typename Value, typename Effect>
    int StoreSetting(const char* key, Value NorixCore::*member, Value value, Effect effect);
    // The same for a setting the kit also takes, as the option given; a value outside what
    // the kit and protocol take (`accepted` false) is refused before the kit sees it.
    template <typename Value>
    int StoreKitSetting(const char* key, Value NorixCore::*member, Value value, unsigned option,
                        bool accepted = true);
    int SetConcurrency(NRXDirection direction, int count);
    // What a setting tells the session's parts (dispatchers, file-access context); nothing
    // while no session holds them.
    void DispatchStartAll(NRXDirection direction);
    void DispatchStopAll(NRXDirection direction);
    void DispatchSetConcurrency(NRXDirection direction, int count);
    void DispatchSetDownloadDir(const QString& path);
    QString SessionDomain();
    int ChooseLocal(bool folder, QStringList& fileNames, QString& folderName);
    // Asks the registered chooser for files or a folder and answers the waiting request.
    void AnswerSelection(bool folder);
    void handle_getFileNumber(const QString& folder, int& count);
    NorixDispatch* DispatchOf(int type);
    void AutoDownload(const QString& pkgID);
    void ApplyTaskEvent(const QString& taskID, int event, int error);
    void ReportInterruption(int direction, const QString& taskID, int error);
    void StopEventWork();
    // What the task service asks of the core (NorixCoreTaskHost.cpp).
    bool NetworkOut() override;
    TaskSettings CopyTaskSettings() override;
    AppSession MakeAppSession(RestServer& server) override;
    QString KitLogFile() override;
    void AnnounceTask(const QString& taskId, int event) override;
    void RemoveTaskBitRate(const QString& taskId, bool known) override;

    QMap<QString, qint64> m_mPkgID_Time;
    QList<AbnormalFile*> m_AbnormalFiles;
    QMutex m_mutex_abnormal;
    QList<PackageEvent*> m_PackageEvents;
    QList<TaskEvent*> m_TaskEvents;
    QList<TaskEvent*> m_TaskEventHistory;
    QReadWriteLock m_lock_event;
    IOContext* m_IOContext = nullptr;
    NRXHandle_t* m_KitHandle = nullptr;
    NorixDao* m_Dao = nullptr;
    NorixUploadDispatch* m_UploadDispatch = nullptr;
    NorixDownloadDispatch* m_DownloadDispatch = nullptr;
    NorixCache* m_Cache = nullptr;
    SystemWatch* m_SystemWatch = nullptr;
    QTimer* m_HeartTimer = nullptr;
    QString m_CoreVersion;
    QString m_KitVersion;
    QString m_ZeltVersion;
    QString m_VersionCode;
    // Lock order, outermost first. A path takes a lock only while it holds none listed after
    // it; with a writer of m_lock_session queued between two readers, any other order can
    // deadlock (SessionCloseRaceTest checks it under the thread sanitizer):
    //   1. m_mutex_active (activation and close as wholes)
    //   2. m_lock_session (read or write)
    //   3. m_mutex_network (the network-out flag)
    //   4. m_mutex_state
    //   5. the session parts' own locks (dispatchers, cache, IOContext, DAO), which never
    //      take a lock above while they hold theirs; the cache's refresh reads the network
    //      flag under its refresh lock, which no path takes with m_mutex_network held
    //   6. m_lock_event, m_mutex_abnormal and the bit-rate history's lock: nothing under them
    // The task service keeps no lock: it holds the session lock (UseSession) only within one
    // operation, never across a server query or the kit's package call.
    // Guards the per-session objects (m_Dao, both dispatchers, m_IOContext) against their
    // deletion: every user on another thread holds it for reading; close and activation
    // swap the pointers under it for writing and delete outside it. Recursive, so a
    // thread that holds it may take it again while a writer waits.
    QReadWriteLock m_lock_session{QReadWriteLock::Recursive};
    CoreDispatchHost* m_DispatchHost = nullptr;
    QThreadPool* m_RestWorker = nullptr;  // re-registration requests, off the GUI thread
    bool m_ReRegistering = false;         // GUI thread only
    QMutex m_mutex_active;
    QMutex m_mutex_state;
    std::atomic<bool> _isActive{false};  // read without a lock by IsActive
    qint32 m_ActiveRetryCount = 0;
    // Under m_mutex_state: a new number for each session opened or closed, so that a
    // re-registration's result counts only for the session that asked for it; and the 1163
    // reports of this session that wait for the running attempt.
    quint64 m_SessionSerial = 0;
    int m_PendingReRegisters = 0;
    qint64 m_LastAliveTime = 0;
    QString m_TempDir;
    QString m_KitLogFile;
    QList<SetAsideFile> m_SetAsideFiles;  // m_mutex_state
    qint32 m_LogLevel = 0;
    QString m_DownloadDir;
    bool m_SubDirAccount = false;
    bool m_SubDirSender = false;
    bool m_SubDirWorkspace = false;
    unsigned long long m_MaxUploadBitrate = 0;
    unsigned long long m_MaxDownloadBitrate = 0;
    unsigned long long m_SmallFileUnit = 0;
    unsigned long long m_MergeFileUnit = 0;
    qint32 m_MaxUploadConcurrentNum = 0;
    qint32 m_MaxDownloadConcurrentNum = 0;
    qint32 m_EncryptionType = 0;
    qint32 m_MtuSize = 0;
    qint32 m_TreatSmallFileType = 0;
    qint32 m_DigestMethod = 0;
    qint32 m_ZeltBackendType = 0;
    qint32 m_UploadPlanMode = 0;
    qint32 m_DownloadPlanMode = 0;
    QString m_UploadPlanTime;
    bool m_IsKicked = false;
    bool m_IsUserClosed = false;
    bool m_IsSelecting = false;
    FileChooser* m_FileChooser = nullptr;
    QMutex m_mutex_select;
    QWaitCondition m_cond_selectfinish;
    quint64 m_SelectRequested = 0;  // choices asked for so far
    quint64 m_SelectAnswered = 0;   // the latest choice a dialog answered
    int m_SelectWaiters = 0;
    bool m_SelectClosing = false;
    QStringList m_SelectedFileNames;
    QString m_SelectedFolderName;
    // What the event slots hand off the GUI thread: automatic downloads (with their pauses)
    // and interruption reports (a server request each), on one thread so that they run one
    // after another in the order of their events.
    QThreadPool m_EventWork;
    std::atomic<bool> m_EventWorkStopping{false};
    QString m_ActiveKey;
    QString m_Token;
    QString m_UserId;
    QString m_Domain;
    qint32 m_Protocol = 0;
    qint32 m_Port = 0;
    QString m_AppKey;
    qint32 m_AppType = 0;
    qint32 m_Language = 0;
    QString m_ClientVersion;
    QString m_AppId;
    QString m_DeviceUuid;
    QString m_OsName;
    qint32 m_OsType = 0;
    BitRateHistory m_TaskBitRates;  // holds its own lock
    bool m_PlanUploadPending = false;
    func_browserActive m_BrowserActive = nullptr;
    std::unique_ptr<TaskService> m_Tasks;  // tasks, packages and places; no lock of its own

    static bool m_OutNetwork;
    static QMutex m_mutex_network;
};
