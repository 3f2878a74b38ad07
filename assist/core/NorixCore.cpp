// Construction and destruction of the core.
#include "core/NorixCore.h"

#include "base/TraceDebug.h"
#include "core/ClientIdentity.h"
#include "core/FileManager.h"

// The session comes first: loading the settings may set a damaged settings file aside.
NorixCore::NorixCore(const QString& appKey, int appType, QObject* parent) : QObject(parent) {
    SessionHost& host = *this;
    m_Session = std::make_unique<UserSession>(host, LoadClientIdentity(appKey, appType));
    ForwardSessionSignals();
    SettingOptions options;
    LoadConfig(options);
    ApplySettings(options);
    m_PlanUploadPending = (m_UploadPlanMode == 2);

    m_FileManager = std::make_unique<DesktopFileManager>();
    m_EventWork.setMaxThreadCount(1);

    connect(this, &NorixCore::request_selectFiles, this, &NorixCore::onSelectedFiles);
    connect(this, &NorixCore::request_selectFolder, this, &NorixCore::onSelectedFolder);
    connect(this, &NorixCore::event_package, this, &NorixCore::onPackageEvent);
    connect(this, &NorixCore::event_task, this, &NorixCore::onTaskEvent);

    const ClientIdentity& identity = m_Session->Identity();
    TraceDebug(
        "AppVersionCode=" + identity.versionCode + "\nNorixcoreVersion=" + identity.coreVersion +
        "\nNorixkitVersion=" + identity.kitVersion + "\nZeltVersion=" + identity.zeltVersion);
}

NorixCore::~NorixCore() {
    ReleaseChooseWaits();
    StopEventWork();
    m_Session.reset();
    CloseTraceLog();
    ClearEvent();
}
