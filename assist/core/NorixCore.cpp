// Construction and destruction of the core, its versions, the session guard, the
// network-out flag and the per-file retry counters.
#include "core/NorixCore.h"

#include "base/Clock.h"
#include "core/CoreDispatchHost.h"
#include "core/FileManager.h"
#include "dispatch/NorixCache.h"
#include "core/SystemWatch.h"
#include "core/TaskService.h"
#include "base/TraceDebug.h"
#include "core/Versions.h"
#include "dispatch/NorixCache.h"

#include <QThreadPool>
#include <QTimer>

namespace {

constexpr int kHeartIntervalMs = 3000;
constexpr int kVersionBufferSize = 32;
constexpr int kUserNameBufferSize = 128;

}  // namespace

bool NorixCore::m_OutNetwork = false;
QMutex NorixCore::m_mutex_network;

NorixCore::NorixCore(const QString& appKey, int appType, QObject* parent)
    : QObject(parent), m_AppKey(appKey), m_AppType(appType) {
    SettingOptions options;
    LoadConfig(options);
    ApplySettings(options);
    m_PlanUploadPending = (m_UploadPlanMode == 2);

    TaskHost& taskHost = *this;
    m_Tasks = std::make_unique<TaskService>(taskHost, std::make_unique<DesktopFileManager>());
    m_Cache = new NorixCache([] { return NorixCore::IsOutNetwork(); });
    m_SystemWatch = new SystemWatch();
    m_HeartTimer = new QTimer();
    m_RestWorker = new QThreadPool();
    m_RestWorker->setMaxThreadCount(1);
    m_EventWork.setMaxThreadCount(1);

    connect(m_HeartTimer, &QTimer::timeout, this, &NorixCore::onHeartTimeout);
    connect(this, &NorixCore::sig_online, this, &NorixCore::onOnline);
    connect(this, &NorixCore::sig_offline, this, &NorixCore::onOffline);
    connect(this, &NorixCore::sig_IOOverload, this, &NorixCore::onIOOverload);
    connect(this, &NorixCore::sig_IOOverloadLifted, this, &NorixCore::onIOOverloadLifted);
    connect(this, &NorixCore::request_selectFiles, this, &NorixCore::onSelectedFiles);
    connect(this, &NorixCore::request_selectFolder, this, &NorixCore::onSelectedFolder);
    connect(this, &NorixCore::event_package, this, &NorixCore::onPackageEvent);
    connect(this, &NorixCore::event_task, this, &NorixCore::onTaskEvent);

    m_HeartTimer->start(nrx::currentClock().timerIntervalMs(kHeartIntervalMs));

    LoadAppVersionCode();
    LoadAppIdentityInfo();
    m_BrowserActive = nullptr;
    m_IsUserClosed = false;

    TraceDebug("AppVersionCode=" + m_VersionCode + "\nNorixcoreVersion=" + m_CoreVersion +
               "\nNorixkitVersion=" + m_KitVersion + "\nZeltVersion=" + m_ZeltVersion);
}

NorixCore::~NorixCore() {
    ReleaseChooseWaits();
    StopEventWork();
    // A re-registration in flight reports back to this object.
    delete m_RestWorker;
    m_RestWorker = nullptr;
    if (m_HeartTimer) {
        m_HeartTimer->stop();
        delete m_HeartTimer;
        m_HeartTimer = nullptr;
    }
    CloseActiveApp(0);
    delete m_SystemWatch;
    m_SystemWatch = nullptr;
    delete m_Cache;
    m_Cache = nullptr;
    delete m_DispatchHost;
    m_DispatchHost = nullptr;
    if (m_KitHandle) {
        NRXC_Close(m_KitHandle);
        m_KitHandle = nullptr;
    }
    CloseTraceLog();
    qDeleteAll(m_AbnormalFiles);
    ClearEvent();
}

// The kit and protocol versions come from a short-lived handle that contacts no server.
void NorixCore::LoadAppVersionCode() {
    char zelt[kVersionBufferSize] = {};
    char kit[kVersionBufferSize] = {};
    NRXHandle_t* handle = NRXC_Open(0, "127.0.0.1", 86);
    if (handle) {
        NRXC_GetOpt(handle, NRXOPT_PROTOCOL_VERSION, zelt, sizeof(zelt));
        NRXC_GetOpt(handle, NRXOPT_KIT_VERSION, kit, sizeof(kit));
        NRXC_Close(handle);
    }
    char core[kVersionBufferSize] = {};
    getcoreversion(core, sizeof(core));
    char code[kVersionBufferSize] = {};
    getversioncode(core, kit, zelt, code, sizeof(code));
    m_CoreVersion = QString::fromUtf8(core);
    m_KitVersion = QString::fromUtf8(kit);
    m_ZeltVersion = QString::fromUtf8(zelt);
    m_VersionCode = QString::fromUtf8(code);
}

int NorixCore::GetAppType() {
    QMutexLocker lock(&m_mutex_state);
    return m_AppType;
}

// The version texts never change after construction, so they are read without the lock.
int NorixCore::GetAppVersion(QString& coreVersion, QString& kitVersion, QString& zeltVersion) {
    coreVersion = m_CoreVersion;
    kitVersion = m_KitVersion;
    zeltVersion = m_ZeltVersion;
    return 0;
}

QString NorixCore::GetAppVersionCode() {
    return m_VersionCode;
}

QString NorixCore::GetCurrentUserName() {
    char name[kUserNameBufferSize] = {};
    if (NRXC_GetOpt(m_KitHandle, NRXOPT_USER_NAME, name, sizeof(name)) != 0) {
        return {};
    }
    return QString::fromUtf8(name);
}

void NorixCore::RegisterBrowserActive(func_browserActive callback) {
    m_BrowserActive = callback;
}

bool NorixCore::IsOutNetwork() {
    QMutexLocker lock(&m_mutex_network);
    return m_OutNetwork;
}

void NorixCore::SetOutNetwork(bool out) {
    QMutexLocker lock(&m_mutex_network);
    m_OutNetwork = out;
}

int NorixCore::CheckSession() {
    if (IsOutNetwork()) {
        return CORE_NETWORK_OUT;
    }
    if (!_isActive) {
        QMutexLocker lock(&m_mutex_state);
        return m_IsKicked ? CORE_KICKED : CORE_NOT_ACTIVE;
    }
    // Close swaps the session's parts under the session lock; callers that go on to use
    // them hold it already (it is recursive for readers).
    QReadLocker session(&m_lock_session);
    if (!m_Dao || !m_UploadDispatch || !m_DownloadDispatch || !m_Cache || !m_SystemWatch) {
        return CORE_PART_MISSING;
    }
    return CORE_OK;
}

// The web events' dispatcher of a direction; the caller holds the session lock.
NorixDispatch* NorixCore::DispatchOf(int type) {
    SessionParts parts;
    parts.upload = m_UploadDispatch;
    parts.download = m_DownloadDispatch;
    return parts.Dispatch(type == 0 ? NRX_UPLOAD : NRX_DOWNLOAD);
}

SessionUse NorixCore::UseSession() {
    SessionUse use(m_lock_session);
    use.parts = {m_KitHandle, m_Dao, m_UploadDispatch, m_DownloadDispatch,
                 m_IOContext, m_Cache, m_SystemWatch};
    use.guard = CheckSession();
    return use;
}

int NorixCore::GetFileAbnormalNum(const QString& fileId) {
    QMutexLocker lock(&m_mutex_abnormal);
    for (const AbnormalFile* file : qAsConst(m_AbnormalFiles)) {
        if (file->fileId == fileId) {
            return file->count;
        }
    }
    return 0;
}

void NorixCore::NewAbnormalFile(const QString& fileId) {
    QMutexLocker lock(&m_mutex_abnormal);
    for (AbnormalFile* file : qAsConst(m_AbnormalFiles)) {
        if (file->fileId == fileId) {
            ++file->count;
            return;
        }
    }
    m_AbnormalFiles.append(new AbnormalFile{fileId, 1});
}

void NorixCore::RemoveAbnormalFile(const QString& fileId) {
    QMutexLocker lock(&m_mutex_abnormal);
    for (int i = 0; i < m_AbnormalFiles.size(); ++i) {
        if (m_AbnormalFiles[i]->fileId == fileId) {
            delete m_AbnormalFiles.takeAt(i);
            return;
        }
    }
}
