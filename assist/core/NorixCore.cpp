// Construction and destruction of the core.
#include "core/NorixCore.h"

#include "base/StoredFile.h"
#include "base/TraceDebug.h"
#include "core/ClientIdentity.h"
#include "core/FileChoice.h"
#include "core/FileManager.h"
#include "core/SettingsStore.h"
#include "core/TaskService.h"
#include "core/WebEvents.h"

// The session comes first: loading the settings may set a damaged settings file aside.
NorixCore::NorixCore(const QString& appKey, int appType, QObject* parent) : QObject(parent) {
    SessionHost& host = *this;
    m_Session = std::make_unique<UserSession>(host, LoadClientIdentity(appKey, appType));
    ForwardSessionSignals();
    SettingOptions options;
    LoadConfig(options);
    m_Settings = std::make_unique<SettingsStore>(static_cast<SettingsHost&>(*this), options);

    TaskHost& taskHost = *this;
    m_Tasks = std::make_unique<TaskService>(taskHost, std::make_unique<DesktopFileManager>());
    m_FileChoice = std::make_unique<FileChoice>(static_cast<FileChoiceHost&>(*this));
    m_WebEvents = std::make_unique<WebEvents>(static_cast<WebEventsHost&>(*this));

    // Handed over to this object's thread: a log or store finds its file in the way holding
    // locks of its own, which the move aside must not wait for.
    SetInTheWayReport(this, [this](const QString& path) {
        QMetaObject::invokeMethod(
            this,
            [this, path] {
                if (StandsInTheWay(path)) SetAsideStoredFile(path, SetAsideFile::Why::NotAFile, {});
            },
            Qt::QueuedConnection);
    });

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
    ClearInTheWayReport(this);
    ReleaseChooseWaits();
    // The event worker asks the session, and the session's close empties the event lists.
    m_WebEvents->StopEventWork();
    m_Session.reset();
    CloseTraceLog();
    ClearEvent();
}
