// The user session: activation (kit registration, per-user folders, kit options, task
// store, file-access context, dispatchers) and close, the active key and its check.
#include "core/NorixCore.h"

#include "base/Clock.h"
#include "core/CoreDispatchHost.h"
#include "core/FileChoice.h"
#include "core/IOContext.h"
#include "core/SessionFolders.h"
#include "core/SettingsStore.h"
#include "core/SystemWatch.h"
#include "dispatch/NorixCache.h"
#include "dispatch/NorixDao.h"
#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"

#include <QDateTime>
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

// The kit names the user; the name becomes a folder, so it must be one plain component.
bool IsSafeFolderName(const QString& name) {
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') &&
           !name.contains(QChar(0));
}

// Both texts' bytes compared in a time that depends on their lengths only.
bool SameKey(const QByteArray& a, const QByteArray& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const int n = qMax(a.size(), b.size());
    for (int i = 0; i < n; ++i) {
        const char x = i < a.size() ? a[i] : 0;
        const char y = i < b.size() ? b[i] : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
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
    paths.tempDir = UserTempParent(QFileInfo(appData).fileName()) + "/" + userId;
    paths.storeFolder = user + kStoreFolder;
    paths.logFolder = user + "/logs";
    paths.taskDb = paths.storeFolder + "/task_record.db";
    paths.fileDb = paths.storeFolder + "/file_record.db";
    paths.kitLog = paths.logFolder + "/" +
                   nrx::currentClock().localNow().toString("yyyy-MM-dd") + ".log";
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

int getuniquestring(const char* text, char* buffer, int size) {
    if (!text || !buffer || size < 1) return -1;
    std::snprintf(buffer, static_cast<size_t>(size), "%lld%s",
                  static_cast<long long>(nrx::currentClock().epochSeconds()), text);
    return 0;
}

int NorixCore::ActiveApp(int protocol, const QString& domain, int port, const QString& token,
                         int isForce, int browserType, QString& appVersion, QString& activeKey,
                         int& taskNumber) {
    const QByteArray tokenBytes = token.toUtf8();
    // The token signs the user in: it never reaches the output.
    std::printf("NorixCore::ActiveApp %s _isActive: %d\n", "********", _isActive.load() ? 1 : 0);
    std::fflush(stdout);
    {
        QReadLocker session(&m_lock_session);
        QMutexLocker state(&m_mutex_state);
        m_IsKicked = false;
        if (_isActive) {
            if (token == m_Token) {
                appVersion = m_ClientVersion;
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
    if (isForce != 0) CloseActiveApp(0);

    QMutexLocker activation(&m_mutex_active);
    const QByteArray domainBytes = domain.toUtf8();
    if (m_KitHandle) {
        const int rc = NRXC_SetServerInfo(m_KitHandle, protocol, domainBytes.constData(), port);
        if (rc != 0) return rc;
    } else {
        qDebug() << "NRXC_Open" << protocol << domain << port;
        m_KitHandle = NRXC_Open(protocol, domainBytes.constData(), port);
    }

    QByteArray appKey, clientVersion, appId, deviceUuid, osName;
    int language, osType;
    {
        QMutexLocker state(&m_mutex_state);
        appVersion = m_ClientVersion;
        appKey = m_AppKey.toUtf8();
        clientVersion = m_ClientVersion.toUtf8();
        appId = m_AppId.toUtf8();
        deviceUuid = m_DeviceUuid.toUtf8();
        osName = m_OsName.toUtf8();
        language = m_Settings->Get(&SettingOptions::Language);
        osType = m_OsType;
    }
    int rc = NRXC_ActiveApp(m_KitHandle, tokenBytes.constData(), osType, osName.constData(),
                            clientVersion.constData(), appId.constData(), appKey.constData(),
                            deviceUuid.constData(), language, isForce);
    std::printf("NorixCore::ActiveApp err %d\n", rc);
    std::fflush(stdout);
    if (rc != 0) return rc;

    {
        QMutexLocker state(&m_mutex_state);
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

    m_FileChoice->ClearSelecting();
    {
        QMutexLocker state(&m_mutex_state);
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

    rc = NRXC_RegistNotifier(m_KitHandle, EventCallback, this);
    if (rc != 0) {
        CloseActiveApp(0);
        return rc;
    }
    const SettingOptions settings = m_Settings->Get();
    const int uploadPlan = settings.UploadPlanMode;
    const int downloadPlan = settings.DownloadPlanMode;
    // Plan mode 2 leaves the uploads to the heart timer's plan time.
    const struct {
        int mode;
        NRXDirection direction;
    } plans[] = {{uploadPlan, NRX_UPLOAD}, {downloadPlan, NRX_DOWNLOAD}};
    for (const auto& plan : plans) {
        if (plan.mode == 0) StartAllTasks(plan.direction);
        if (plan.mode == 1) StopAllTasks(plan.direction);
    }
    return CORE_OK;
}

// Folders, kit options, stores, file access and dispatchers of a new session. Runs under
// the activation lock with the kit session open; on failure it ends the kit session and
// leaves nothing of its own behind.
int NorixCore::BuildSession(const QString& userId, QString& tempDir) {
    const SessionPaths paths = PathsOf(userId);
    QStringList madeFolders;
    for (const QString& folder : {paths.tempDir, paths.storeFolder, paths.logFolder}) {
        const QString missing = FirstMissing(folder);
        if (!missing.isEmpty()) madeFolders.append(missing);
    }
    tempDir = paths.tempDir;
    if (!MakePrivateFolder(paths.tempDir) || !QDir().mkpath(paths.storeFolder) ||
        !QDir().mkpath(paths.logFolder)) {
        UndoSession(madeFolders);
        return CORE_PART_MISSING;
    }

    qint64 uploadBitrate, downloadBitrate;
    qint32 encryption, mtu, digest, backend, logLevel;
    QString downloadDir;
    int uploadConcurrent, downloadConcurrent;
    {
        QMutexLocker state(&m_mutex_state);
        m_TempDir = paths.tempDir;
        m_KitLogFile = paths.kitLog;
    }
    {
        const SettingOptions settings = m_Settings->Get();
        uploadBitrate = static_cast<qint64>(settings.MaxUploadBitrate);
        downloadBitrate = static_cast<qint64>(settings.MaxDownloadBitrate);
        encryption = settings.EncryptionType;
        mtu = settings.MtuSize;
        digest = settings.DigestMethod;
        backend = settings.ZeltBackendType;
        logLevel = static_cast<unsigned>(settings.LogLevel) <= kMaxLogLevel ? settings.LogLevel : 1;
        downloadDir = settings.DownloadDir;
        uploadConcurrent = settings.MaxUploadConcurrentNum;
        downloadConcurrent = settings.MaxDownloadConcurrentNum;
    }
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
    int rc = NRXC_RegistUsrDB(m_KitHandle, paths.fileDb.toUtf8().constData());
    if (rc != 0) {
        UndoSession(madeFolders);
        return rc;
    }

    // A damaged task store would lose every task recorded from now on: a fresh one replaces it.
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

    if (!m_DispatchHost) m_DispatchHost = new CoreDispatchHost(*this);
    auto* upload = new NorixUploadDispatch(m_DispatchHost, m_KitHandle, dao, uploadConcurrent);
    auto* download = new NorixDownloadDispatch(m_DispatchHost, m_KitHandle, dao,
                                               downloadConcurrent, downloadDir);
    // Queued even from the GUI thread: a dispatcher emits with its queue locked, and the
    // handler moves tasks in that queue.
    connect(upload, &NorixDispatch::event_task, this, &NorixCore::onTaskEvent,
            Qt::QueuedConnection);
    connect(download, &NorixDispatch::event_task, this, &NorixCore::onTaskEvent,
            Qt::QueuedConnection);
    {
        QWriteLocker session(&m_lock_session);
        m_UploadDispatch = upload;
        m_DownloadDispatch = download;
    }
    m_Cache->StartUpdate(upload, download);
    m_SystemWatch->StartUpdate();
    return CORE_OK;
}

// Ends the kit session, then frees the store and the file-access context this attempt made
// (the kit no longer calls into the context once its session has ended) and removes the
// folders it made.
void NorixCore::UndoSession(const QStringList& madeFolders) {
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

int NorixCore::CloseActiveApp(int reason) {
    QMutexLocker activation(&m_mutex_active);
    if (!_isActive) return CORE_NOT_ACTIVE;
    const QByteArray now = nrx::currentClock().localNow().toString("yyyy-MM-dd hh:mm:ss zzz").toUtf8();
    std::printf("\nNorixCore::CloseActiveApp err %d %s\n", 0, now.constData());
    std::fflush(stdout);
    if (reason == CORE_USER_CLOSED) {
        QMutexLocker state(&m_mutex_state);
        m_IsUserClosed = true;
    }
    SetActiveFlag(false);
    m_SystemWatch->StopUpdate();
    m_Cache->StopUpdate();

    NorixDownloadDispatch* download;
    NorixUploadDispatch* upload;
    NorixDao* dao;
    {
        // Taken away first, freed outside the lock: a kit event or a caller that waits for
        // the lock then finds no session instead of a freed object.
        QWriteLocker session(&m_lock_session);
        download = m_DownloadDispatch;
        upload = m_UploadDispatch;
        dao = m_Dao;
        m_DownloadDispatch = nullptr;
        m_UploadDispatch = nullptr;
        m_Dao = nullptr;
    }
    delete download;
    if (upload) {
        // Zip files of queued uploads stay for the next session.
        if (upload->TaskQueueSize() == 0) {
            QString tempDir;
            {
                QMutexLocker state(&m_mutex_state);
                tempDir = m_TempDir;
            }
            close_active_app_helper(tempDir);
        }
        delete upload;
    }
    delete dao;
    const int rc = NRXC_CloseActiveApp(m_KitHandle);
    IOContext* context;
    {
        QWriteLocker session(&m_lock_session);
        context = m_IOContext;
        m_IOContext = nullptr;
    }
    delete context;
    ClearAbnormalFile();
    ClearEvent();
    m_TaskBitRates.Clear();
    QByteArray domain;
    {
        QMutexLocker state(&m_mutex_state);
        domain = m_Domain.toUtf8();
    }
    std::printf("%s %s %d %d\n", "CloseActiveApp", domain.constData(), rc, reason);
    std::fflush(stdout);
    return rc;
}

int NorixCore::SetActiveFlag(bool active) {
    QString userId;
    {
        QMutexLocker state(&m_mutex_state);
        _isActive = active;
        m_ActiveRetryCount = 0;
        ++m_SessionSerial;
        m_PendingReRegisters = 0;
        userId = m_UserId;
    }
    if (active) {
        emit sig_usrActiveApp(userId);
    } else {
        emit sig_usrCloseActiveApp(userId);
    }
    return CORE_OK;
}

int NorixCore::Authentication(const QString& key) {
    QMutexLocker state(&m_mutex_state);
    if (m_ActiveKey.isEmpty() || !SameKey(m_ActiveKey.toUtf8(), key.toUtf8())) {
        return CORE_KEY_MISMATCH;
    }
    return CORE_OK;
}

bool NorixCore::IsActive() {
    return _isActive;
}

int NorixCore::IsActiveNow() {
    if (_isActive) return CORE_OK;
    QMutexLocker state(&m_mutex_state);
    return m_IsKicked ? CORE_KICKED : CORE_NOT_ACTIVE;
}

bool NorixCore::ActiveIsKicked() {
    QMutexLocker state(&m_mutex_state);
    return m_IsKicked;
}

void NorixCore::ClearAbnormalFile() {
    QMutexLocker lock(&m_mutex_abnormal);
    qDeleteAll(m_AbnormalFiles);
    m_AbnormalFiles.clear();
}
