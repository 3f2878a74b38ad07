// Session activation: kit registration, per-user folders, kit options, task store,
// file-access context and dispatchers.
#include "core/UserSession.h"

#include "base/Clock.h"
#include "base/StoredFile.h"
#include "base/TraceDebug.h"
#include "base/UniqueString.h"
#include "core/CoreDispatchHost.h"
#include "core/IOContext.h"
#include "core/RestClient.h"
#include "core/SessionFolders.h"
#include "core/SessionHost.h"
#include "core/SystemWatch.h"
#include "dispatch/NorixCache.h"
#include "dispatch/NorixDao.h"
#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdio>

namespace {

constexpr int kKeyBufferSize = 128;
constexpr int kUserIdBufferSize = 128;
constexpr int kMaxLogLevel = 4;
const char* const kStoreFolder = "/data/4";
const char* const kLoopback = "127.0.0.1";

// The kit names the user; the name becomes a folder, so it must be one plain component.
bool IsSafeFolderName(const QString& name) {
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') &&
           !name.contains(QChar(0));
}

struct SessionPaths {
    QString tempDir;
    QString storeFolder;
    QString logFolder;
    QString taskDb;
    QString fileDb;
    QString kitLog;
};

SessionPaths PathsOf(const QString& userId) {
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString user = appData + "/" + userId;
    SessionPaths paths;
    paths.tempDir = UserTempParent() + "/" + userId;
    paths.storeFolder = user + kStoreFolder;
    paths.logFolder = user + "/logs";
    paths.taskDb = paths.storeFolder + "/task_record.db";
    paths.fileDb = paths.storeFolder + "/file_record.db";
    paths.kitLog =
        paths.logFolder + "/" + nrx::currentClock().localNow().toString("yyyy-MM-dd") + ".log";
    return paths;
}

// The outermost folder along path that does not exist yet, or empty.
QString FirstMissing(const QString& path) {
    QString missing;
    for (QString at = path; !QFileInfo::exists(at) && at != QFileInfo(at).path();
         at = QFileInfo(at).path()) {
        missing = at;
    }
    return missing;
}

}  // namespace

int UserSession::CheckForcedToken(int protocol, const QString& domain, int port,
                                  const QString& token) {
    RestServer server;
    AppSession check = MakeAppSession(server);
    server.protocol = protocol;
    server.host = domain.toStdString();
    server.port = port;
    check.token = token.toStdString();
    check.is_force = 1;
    const int rc = Active(server, check);
    return rc == 0 ? 0 : NRX_E_SERVER_BASE + rc;
}

int UserSession::ActiveApp(int protocol, const QString& domain, int port, const QString& token,
                           int isForce, int browserType, QString& appVersion, QString& activeKey,
                           int& taskNumber) {
    const QByteArray tokenBytes = token.toUtf8();
    // The token signs the user in: it never reaches the output.
    std::printf("NorixCore::ActiveApp %s _isActive: %d\n", "********", m_IsActive.load() ? 1 : 0);
    std::fflush(stdout);
    {
        QReadLocker session(&m_lock_session);
        QMutexLocker user(&m_mutex_user);
        m_IsKicked = false;
        if (m_IsActive) {
            if (token == m_Token) {
                appVersion = m_Identity.clientVersion;
                activeKey = m_ActiveKey;
                return CORE_OK;
            }
            if (isForce == 0) {
                taskNumber = (m_UploadDispatch ? m_UploadDispatch->getConcurrentTaskNum() : 0) +
                             (m_DownloadDispatch ? m_DownloadDispatch->getConcurrentTaskNum() : 0);
                std::printf("activeTaskNumber %d\n", taskNumber);
                return CORE_OTHER_USER;
            }
        }
    }
    if (isForce != 0 && m_IsActive) {
        // A token the server refuses leaves the user's session as it is.
        const int rc = CheckForcedToken(protocol, domain, port, token);
        if (rc != 0) return rc;
        CloseActiveApp(0);
    }

    const quint64 closesBefore = m_ClosesAsked.load();
    QMutexLocker activation(&m_mutex_active);
    // A sign-out asked since this sign-in began wins. Else the kit's requests go out again,
    // which a close that gave up waiting for an earlier sign-in left cancelled.
    if (m_ClosesAsked.load() != closesBefore) return NRX_E_CANCELLED;
    SetKitRequestsCancelled(m_KitHandle, m_ProgramEnding.load());
    // Its server change or activation would end the kit session that such a dispatcher's
    // call still uses.
    if (KitHeldByLeftDispatcher()) return NRX_E_STOP_PENDING;
    // A close left the parts to a request that held the session: once it is back, they end
    // here, as the close would have ended them.
    if (m_PartsLeftToRequest) {
        EndSessionParts(QDeadlineTimer(kCloseWait));
        if (m_PartsLeftToRequest || KitHeldByLeftDispatcher()) return NRX_E_STOP_PENDING;
    }
    if (!m_KitHandle) {
        // Opened on an address that needs no lookup: only the server's lookup below can be
        // given up, by the cancel of the handle's requests that an exit or a sign-out sends.
        qDebug() << "NRXC_Open" << protocol << kLoopback << port;
        m_KitHandle = NRXC_Open(protocol, kLoopback, port);
        m_OpenedKitHandle.store(m_KitHandle);
        if (m_ProgramEnding.load()) EndServerRequests();
    }
    const QByteArray domainBytes = domain.toUtf8();
    int rc = NRXC_SetServerInfo(m_KitHandle, protocol, domainBytes.constData(), port);
    if (rc != 0) return rc;

    appVersion = m_Identity.clientVersion;
    const QByteArray appKey = m_Identity.appKey.toUtf8();
    const QByteArray clientVersion = m_Identity.clientVersion.toUtf8();
    const QByteArray appId = m_Identity.appId.toUtf8();
    const QByteArray deviceUuid = m_Identity.deviceUuid.toUtf8();
    const QByteArray osName = m_Identity.osName.toUtf8();
    const int language = m_Host.SessionSettings().Language;
    rc = NRXC_ActiveApp(m_KitHandle, tokenBytes.constData(), m_Identity.osType, osName.constData(),
                        clientVersion.constData(), appId.constData(), appKey.constData(),
                        deviceUuid.constData(), language, isForce);
    std::printf("NorixCore::ActiveApp err %d\n", rc);
    std::fflush(stdout);
    if (rc != 0) return rc;

    {
        QMutexLocker user(&m_mutex_user);
        m_ActiveRetryCount = 0;
        m_IsUserClosed = false;
    }
    if (browserType == 11 && m_BrowserActive) m_BrowserActive();

    char userIdBuffer[kUserIdBufferSize] = {};
    rc = NRXC_GetOpt(m_KitHandle, NRXOPT_USER_ID, userIdBuffer, sizeof userIdBuffer);
    const QString userId = QString::fromUtf8(userIdBuffer);
    if (rc == 0 && !IsSafeFolderName(userId)) rc = NRX_E_BAD_ARG;
    if (rc != 0) {
        NRXC_CloseActiveApp(m_KitHandle);
        return rc;
    }
    QString tempDir;
    rc = BuildSession(userId, tempDir);
    if (rc != 0) return rc;
    if (m_ClosesAsked.load() != closesBefore) {
        // A sign-out that came while this sign-in was held up (its store on a disk that does
        // not answer) answered without waiting for it: the session ends instead of opening.
        EndSessionParts(QDeadlineTimer(kCloseWait));
        return NRX_E_CANCELLED;
    }
    m_Cache->StartUpdate(m_UploadDispatch, m_DownloadDispatch);
    m_SystemWatch->StartUpdate();

    m_Host.ResetFileChoice();
    {
        QMutexLocker user(&m_mutex_user);
        m_LastAliveTime = nrx::currentClock().epochSeconds();
        char key[kKeyBufferSize] = {};
        getuniquestring(tokenBytes.constData(), key, sizeof key);
        m_ActiveKey = QString::fromUtf8(key);
        m_Token = token;
        m_UserId = userId;
        m_Domain = domain;
        m_Protocol = protocol;
        m_Port = port;
        activeKey = m_ActiveKey;
    }
    SetActiveFlag(true);
    m_TaskBitRates.Clear();
    activation.unlock();

    rc = m_Host.RegisterNotifier(m_KitHandle);
    if (rc != 0) {
        CloseActiveApp(0);
        return rc;
    }
    const SettingOptions settings = m_Host.SessionSettings();
    const int uploadPlan = settings.UploadPlanMode;
    const int downloadPlan = settings.DownloadPlanMode;
    // Plan mode 2 leaves the uploads to the heart timer's plan time.
    const struct {
        int mode;
        NRXDirection direction;
    } plans[] = {{uploadPlan, NRX_UPLOAD}, {downloadPlan, NRX_DOWNLOAD}};
    for (const auto& plan : plans) {
        if (plan.mode == 0) DispatchStartAll(plan.direction);
        if (plan.mode == 1) DispatchStopAll(plan.direction);
    }
    return CORE_OK;
}

// The session's temporary folder, private to this user. Whatever else holds its place or its
// parent's in the user's cache folder (a file, a link, a folder of another owner, left by a run
// under another account) is set aside, and the user told, so that it never holds every
// sign-in.
bool UserSession::MakeTempFolder(const QString& folder) {
    if (MakePrivateFolder(folder)) return true;
    for (const QString& path : {QFileInfo(folder).path(), folder}) {
        if (IsOtherThanOwnFolder(path)) SetAsideStoredFile(path);
    }
    return MakePrivateFolder(folder);
}

// The kit's transfer store. The kit refuses it, leaving it in place, while something other
// than a regular file stands at it or at a companion, or it is no SQLite database: what is in
// the way, or else the store itself, is set aside and told, and the kit asked once more.
int UserSession::RegisterFileStore(const QString& fileDb) {
    const QByteArray path = fileDb.toUtf8();
    const int rc = NRXC_RegistUsrDB(m_KitHandle, path.constData());
    if (rc != NRX_E_STORE_REFUSED) return rc;
    const QStringList inTheWay = StorePathsInTheWay(fileDb);
    for (const QString& at : inTheWay) SetAsideStoredFile(at, SetAsideFile::Why::NotAFile);
    if (inTheWay.isEmpty()) SetAsideStoredFile(fileDb);
    return NRXC_RegistUsrDB(m_KitHandle, path.constData());
}

// Folders, kit options, stores, file access and dispatchers of a new session. Runs under
// the activation lock with the kit session open; on failure it ends the kit session and
// leaves nothing of its own behind.
int UserSession::BuildSession(const QString& userId, QString& tempDir) {
    const SessionPaths paths = PathsOf(userId);
    QStringList madeFolders;
    for (const QString& folder : {paths.tempDir, paths.storeFolder, paths.logFolder}) {
        const QString missing = FirstMissing(folder);
        if (!missing.isEmpty()) madeFolders.append(missing);
    }
    tempDir = paths.tempDir;
    if (!MakeTempFolder(paths.tempDir) || !QDir().mkpath(paths.storeFolder) ||
        !QDir().mkpath(paths.logFolder)) {
        TraceDebug("session folders cannot be made: " +
                   QStringList{paths.tempDir, paths.storeFolder, paths.logFolder}.join(", "));
        UndoSession(madeFolders);
        return CORE_PART_MISSING;
    }

    const SettingOptions settings = m_Host.SessionSettings();
    {
        QMutexLocker user(&m_mutex_user);
        m_TempDir = paths.tempDir;
        m_KitLogFile = paths.kitLog;
    }
    qint64 uploadBitrate = static_cast<qint64>(settings.MaxUploadBitrate);
    qint64 downloadBitrate = static_cast<qint64>(settings.MaxDownloadBitrate);
    qint32 encryption = settings.EncryptionType;
    qint32 mtu = settings.MtuSize;
    qint32 digest = settings.DigestMethod;
    qint32 backend = settings.ZeltBackendType;
    qint32 logLevel =
        static_cast<unsigned>(settings.LogLevel) <= kMaxLogLevel ? settings.LogLevel : 1;
    const QString& downloadDir = settings.DownloadDir;
    // The kit opens its log by name and refuses whatever else stands there: that is moved aside
    // and told, as every other file the program keeps, so that the log is written again.
    if (StandsInTheWay(paths.kitLog)) SetAsideStoredFile(paths.kitLog, SetAsideFile::Why::NotAFile);
    const QByteArray kitLog = paths.kitLog.toUtf8();
    const struct {
        unsigned option;
        const void* value;
        int length;
    } options[] = {
        {NRXOPT_UPLOAD_BITRATE, &uploadBitrate, 8},
        {NRXOPT_DOWNLOAD_BITRATE, &downloadBitrate, 8},
        {NRXOPT_ENCRYPTION_TYPE, &encryption, 4},
        {NRXOPT_ENCRYPTION_BLOCK, &mtu, 4},
        {NRXOPT_DIGEST_METHOD, &digest, 4},
        {NRXOPT_PROTOCOL_BACKEND, &backend, 4},
        {NRXOPT_LOG_FILE, kitLog.constData(), kitLog.size()},
        {NRXOPT_LOG_LEVEL, &logLevel, 4},
    };
    for (const auto& option : options) {
        const int rc = NRXC_SetOpt(m_KitHandle, option.option, option.value, option.length);
        if (rc != 0) {
            UndoSession(madeFolders);
            return rc;
        }
    }
    int rc = RegisterFileStore(paths.fileDb);
    if (rc != 0) {
        UndoSession(madeFolders);
        return rc;
    }

    // A damaged task store, or something else in its place, would lose every task recorded
    // from now on: a fresh one replaces it.
    MakeWayForStore(paths.taskDb, [this](const QString& path) {
        SetAsideStoredFile(path, SetAsideFile::Why::NotAFile);
    });
    if (!NorixDao::TaskStoreIsSound(paths.taskDb)) SetAsideStoredFile(paths.taskDb);
    auto* dao = new NorixDao(paths.taskDb, paths.fileDb);
    auto* context = new IOContext(downloadDir);
    QList<SFile*> members;
    dao->SearchSmallFile(&members);
    context->AppendMembers(members);
    {
        QWriteLocker session(&m_lock_session);
        m_Dao = dao;
        m_IOContext = context;
    }
    IOHandler_t send = SendIOHandler(context);
    IOHandler_t receive = ReceiveIOHandler(context);
    rc = NRXC_SetIOCallbacks(m_KitHandle, NRX_UPLOAD, &send);
    if (rc == 0) rc = NRXC_SetIOCallbacks(m_KitHandle, NRX_DOWNLOAD, &receive);
    if (rc != 0) {
        UndoSession(madeFolders);
        return rc;
    }

    auto* upload = new NorixUploadDispatch(m_DispatchHost.get(), m_KitHandle, dao,
                                           settings.MaxUploadConcurrentNum);
    auto* download = new NorixDownloadDispatch(m_DispatchHost.get(), m_KitHandle, dao,
                                               settings.MaxDownloadConcurrentNum, downloadDir);
    // Queued even from the GUI thread: a dispatcher emits with its queue locked, and the
    // handler moves tasks in that queue.
    m_Host.WatchDispatcher(*upload);
    m_Host.WatchDispatcher(*download);
    {
        QWriteLocker session(&m_lock_session);
        m_UploadDispatch = upload;
        m_DownloadDispatch = download;
    }
    return CORE_OK;
}

// Ends the kit session, then frees the store and the file-access context this attempt made
// (the kit no longer calls into the context once its session has ended) and removes the
// folders it made.
void UserSession::UndoSession(const QStringList& madeFolders) {
    NorixDao* dao;
    {
        QWriteLocker session(&m_lock_session);
        dao = m_Dao;
        m_Dao = nullptr;
    }
    delete dao;
    NRXC_CloseActiveApp(m_KitHandle);
    IOContext* context;
    {
        QWriteLocker session(&m_lock_session);
        context = m_IOContext;
        m_IOContext = nullptr;
    }
    delete context;
    for (const QString& folder : madeFolders) close_active_app_helper(folder);
}
