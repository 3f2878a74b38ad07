#include "shell/CMainWindow.h"

#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDebug>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTranslator>
#include <QWebEngineProfile>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/Clock.h"
#include "base/LeftBehind.h"
#include "core/AppIdentity.h"
#include "core/CoreResult.h"
#include "core/NorixCore.h"
#include "core/PreferencesFile.h"
#include "gates/NorixPortal.h"
#include "httpd/LocalApiServer.h"
#include "httpd/NorixHttpd.h"
#include "resource/CText.h"
#include "shell/CApplication.h"
#include "shell/CCheckUpdateUI.h"
#include "shell/CFileChooser.h"
#include "shell/CLoginUI.h"
#include "shell/CMiniTray.h"
#include "shell/CServerApproval.h"
#include "shell/CThread.h"
#include "shell/CWebEnginePage.h"
#include "shell/CWebEngineView.h"
#include "shell/Notice.h"
#include "shell/PageScript.h"
#include "shell/ServerAddress.h"
#include "shell/SetAsideNotice.h"
#include "shell/ShellGlobals.h"

namespace {

const char kTitle[] = "QUIB Enterprise 3.0";
const char kAcceptedTitle[] = "quib-enterprise";
const char kCatalogues[] = ":/resource/translator/";
// The text colour comes from the palette, so the menus read under a dark desktop theme too.
const char kMenuBarStyle[] = "font-size: 14px;text-align: center";
const char kMenuStyle[] = "font-size: 12px;text-align: center";
const int kApiPortBase = 1000;
const int kDelayLoginMs = 100;
// How often the local API tries its port again while another program holds it.
const int kPortRetryMs = 3000;
// How long a server's login page may take before its load counts as failed: the longest
// people wait for a page before they are told.
const int kLoadLimitMs = 30000;
// How long the exit waits, all together, on what may never answer: the local API's request
// threads and the transfer gates' threads (a file on a disk that stalls). The session's close,
// whose server request has its own limit, runs beside them; the rest of the exit is work of
// its own, so that it ends within 2 s also on a busy machine.
constexpr std::chrono::milliseconds kExitWaitLimit{1000};

// The local API's port base. Developers and tests move it off its fixed port with
// NORIX_LOCAL_API_PORT (0 takes a free one, written to the log); the server's page must then be
// told the same port.
int localApiPortBase() {
    bool ok = false;
    const int port = qEnvironmentVariableIntValue("NORIX_LOCAL_API_PORT", &ok);
    if (!ok || port < 0 || port > 0xFFFF) return kApiPortBase;
    return port - LocalApiServer::kPortOffset;
}

// The page's name of a shell language; empty for one the page does not know.
QString PageLanguage(int language) {
    if (language == 0) return "en";
    if (language == 1) return "zh-cn";
    return QString();
}

// Tells whoever watches the program's standard output how a server's page load ended.
void ReportLoadEnd(bool ok) {
    printf("Slot_LoadUrlFinish %d\n", ok ? 1 : 0);
    fflush(stdout);
}

// Registered with the core, which calls it on a local API thread when the web interface was
// activated from a browser outside the program; the main window answers on the GUI thread.
void BrowserActivated() {
    if (g_mw) emit g_mw->sig_browserActive();
}

}  // namespace

CMainWindow::CMainWindow(QWidget* parent) : QMainWindow(parent) {
    m_qtTranslator = new QTranslator(this);
    m_textTranslator = new QTranslator(this);
    QCoreApplication::installTranslator(m_qtTranslator);
    QCoreApplication::installTranslator(m_textTranslator);

    m_menuBar = menuBar();
    setWindowTitle(kTitle);

    handle_readServerXML();
    handle_readConfigINI();

    m_tray = new CMiniTray(nullptr);
    m_tray->setVisible(true);

    resize(800, 600);
    qApp->installEventFilter(this);

    m_loadLimit = new QTimer(this);
    m_loadLimit->setSingleShot(true);
    connect(m_loadLimit, &QTimer::timeout, this,
            [this] { handle_abandonLoad("no answer within the time limit"); });
    m_portRetry = new QTimer(this);
    connect(m_portRetry, &QTimer::timeout, this, &CMainWindow::handle_startLocalApi);

    connect(this, &CMainWindow::sig_return, this, &CMainWindow::slot_return);
    connect(this, &CMainWindow::sig_browserActive, this, &CMainWindow::slot_browserActive);
}

CMainWindow::~CMainWindow() {
    qDebug() << "~CMainWindow";
    // The worker's request answers to the update window: both end here, the worker first; a
    // worker left behind keeps both.
    if (!m_updateWorker || m_updateWorker->handle_stop()) {
        delete m_updateWorker;
        delete m_checkUpdateUI;
    }
    delete m_text;
}

void CMainWindow::handle_setLoginUI(CLoginUI* loginUI) {
    m_loginUI = loginUI;
}

// Closing hides the window; the program runs on in the tray, or ends without one.
void CMainWindow::closeEvent(QCloseEvent*) {
    handle_windowClosed();
}

void CMainWindow::handle_windowClosed() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) return;
    qInfo() << "No system tray: the closed window could not be brought back, the program ends";
    // After the close event, which belongs to a window the exit path may destroy.
    QMetaObject::invokeMethod(this, &CMainWindow::handle_exit_application, Qt::QueuedConnection);
}

// ---- Files ----------------------------------------------------------------------------

int CMainWindow::handle_readServerXML() {
    return ReadServerConfigOrSetAside(ServerConfigPath(), &m_servers, &m_setAsideFiles);
}

void CMainWindow::handle_tellSetAsideFiles() {
    QList<SetAsideFile> files;
    files.swap(m_setAsideFiles);
    if (m_core) files += m_core->TakeSetAsideFiles();
    ShowSetAsideNotice(dialogWindow(), m_text ? m_text->Tip : QString(), language(), files);
}

void CMainWindow::handle_tellPortInUse() {
    // Still waiting for the port.
    if (!m_portRetry->isActive()) return;
    const int port = m_httpd->PortInUse();
    qWarning() << "The local API's port" << port
               << "is held by another program: the server's page cannot reach this client";
    m_portNotice =
        ShowNotice(dialogWindow(), m_text->Tip, m_text->PortInUse.arg(port), "portInUseNotice");
}

void CMainWindow::handle_saveServerXML() {
    const int noted = m_setAsideFiles.size();
    const bool written = WriteServerConfig(ServerConfigPath(), m_servers, &m_setAsideFiles);
    handle_noteSave(ServerConfigPath(), written, noted);
    handle_allowSavedServers();
}

void CMainWindow::handle_noteSave(const QString& path, bool written, int noted) {
    if (!written && !m_notSavedTold.contains(path)) {
        m_notSavedTold.append(path);
        m_setAsideFiles.append({path, QString(), SetAsideFile::Why::NotSaved, {}});
    }
    if (m_setAsideFiles.size() == noted) return;
    QMetaObject::invokeMethod(this, &CMainWindow::handle_tellSetAsideFiles, Qt::QueuedConnection);
}

void CMainWindow::handle_allowSavedServers() {
    if (!m_httpd) return;
    QStringList urls;
    for (const ServerEntry& entry : m_servers) urls << entry.url;
    m_httpd->origins().SetSavedServers(urls);
}

void CMainWindow::handle_readConfigINI() {
    const QString path = ShellSettingsPath();
    const ShellSettingsRead read = ReadShellSettings(path);
    m_settings = read.settings;
    m_earlierLanguage = read.earlierLanguage;
    if (!m_earlierLanguage) m_settings.language = storedLanguage();
    if (read.found != IniFound::Sound && read.found != IniFound::Missing) {
        SetAsideAndNote(path, SetAsideWhy(read.found), {}, &m_setAsideFiles);
    }
}

void CMainWindow::handle_saveConfigINI() {
    const int noted = m_setAsideFiles.size();
    const bool written = WriteShellSettings(ShellSettingsPath(), m_settings, &m_setAsideFiles);
    handle_noteSave(ShellSettingsPath(), written, noted);
}

// ---- Start-up -------------------------------------------------------------------------

void CMainWindow::handle_createMenu() {
    m_menuBar->setStyleSheet(kMenuBarStyle);
    m_serverMenu = m_menuBar->addMenu(QString());
    m_languageMenu = m_menuBar->addMenu(QString());
    m_helpMenu = m_menuBar->addMenu(QString());
    for (QMenu* menu : {m_serverMenu, m_languageMenu, m_helpMenu}) menu->setStyleSheet(kMenuStyle);

    m_actAbout = m_helpMenu->addAction(QString());
    m_actMachineCode = m_helpMenu->addAction(QString());
    m_actCheckUpdate = m_helpMenu->addAction(QString());
    connect(m_actAbout, &QAction::triggered, this, &CMainWindow::slot_aboutUI);
    connect(m_actMachineCode, &QAction::triggered, this, &CMainWindow::slot_machineCode);
    connect(m_actCheckUpdate, &QAction::triggered, this, &CMainWindow::slot_checkupdate);

    auto* languages = new QActionGroup(this);
    languages->setExclusive(true);
    m_actChinese = m_languageMenu->addAction(QString());
    m_actEnglish = m_languageMenu->addAction(QString());
    for (QAction* action : {m_actChinese, m_actEnglish}) {
        action->setCheckable(true);
        languages->addAction(action);
    }
    connect(m_actChinese, &QAction::triggered, this, &CMainWindow::slot_actChinese);
    connect(m_actEnglish, &QAction::triggered, this, &CMainWindow::slot_actEnglisg);

    m_serverGroup = new QActionGroup(this);
    m_serverGroup->setExclusive(true);
    m_actExitServer = m_serverMenu->addAction(QString());
    m_actExitServer->setMenuRole(QAction::NoRole);
    m_actExitServer->setVisible(false);
    connect(m_actExitServer, &QAction::triggered, this, &CMainWindow::slot_exitServer);

    // In no menu: the user cannot reach them.
    m_actSetting = new QAction(this);
    m_actUserManual = new QAction(this);
    m_actTutorial = new QAction(this);
    connect(m_actSetting, &QAction::triggered, this, &CMainWindow::slot_settingUI);
    connect(m_actUserManual, &QAction::triggered, this, &CMainWindow::slot_UserManaual);
    connect(m_actTutorial, &QAction::triggered, this, &CMainWindow::slot_UserToturial);
}

void CMainWindow::handle_createBrowserDebuggerUI() {
    // Remote debugging opens the pages to any local program: only on a developer's request.
    const QByteArray port = qgetenv("NORIX_REMOTE_DEBUGGING_PORT");
    if (m_debugView || port.isEmpty()) return;
    qputenv("QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + port);
    m_debugAddress = QUrl("http://127.0.0.1:" + QString::fromLatin1(port));
    m_debugView = new QWebEngineView;
    m_splitter->addWidget(m_debugView);
    m_debugView->hide();
}

void CMainWindow::handle_createMainWindow() {
    handle_createMenu();
    m_splitter = new QSplitter(Qt::Vertical);
    setCentralWidget(m_splitter);
    handle_createBrowserDebuggerUI();

    bool selected = false;
    for (const ServerEntry& entry : m_servers) {
        m_loginUI->handle_addServer(entry.name, entry.url);
        if (!entry.isDefault) continue;
        m_loginUI->defaultBox()->setChecked(true);
        m_loginUI->slot_comboBoxNameChanged(entry.name + " (" + entry.url + ")");
        selected = true;
    }
    if (!selected && !m_servers.isEmpty()) {
        m_loginUI->slot_comboBoxNameChanged(m_servers.last().name + " (" + m_servers.last().url +
                                            ")");
    }
}

void CMainWindow::handle_createNorixCore() {
    m_core = new NorixCore(applicationKey(), 1, nullptr);
    m_portal = new NorixPortal(m_core);
    m_httpd = new NorixHttpd(m_core, m_portal);
    handle_allowSavedServers();
    m_httpd->origins().SetApproval(new CServerApproval(this));
    connect(m_core, &NorixCore::sig_languageChanged, this, &CMainWindow::slot_switch_language);
    connect(m_core, &NorixCore::sig_storedFileSetAside, this,
            &CMainWindow::handle_tellSetAsideFiles);
    handle_adoptEarlierLanguage();
    // The windows speak the language the core loaded (the desktop's while none was picked).
    if (m_core->GetLanguage() != language()) slot_switch_language(m_core->GetLanguage());
    // Once the event loop runs, over the window that start-up shows.
    QMetaObject::invokeMethod(this, &CMainWindow::handle_tellSetAsideFiles, Qt::QueuedConnection);
    m_core->RegisterBrowserActive(BrowserActivated);
    m_core->RegisterFileChooser(new CFileChooser([this] { return dialogWindow(); }));
    handle_startLocalApi();
    QString core;
    QString kit;
    QString zelt;
    const int result = m_core->GetAppVersion(core, kit, zelt);
    qDebug() << "GetAppVersion" << result << core << kit << zelt;
}

void CMainWindow::handle_startLocalApi() {
    if (!m_httpd || m_exiting) return;
    const bool retry = m_portRetry->isActive();
    const int started = m_httpd->StartHttpdServer(localApiPortBase());
    if (!retry) {
        qDebug() << "RegisterBrowserActive StartHttpdServer" << windowTitle() << started
                 << m_httpd->Port();
    }
    if (started == 0) {
        if (retry) qInfo() << "The local API's port is free again: it serves on" << m_httpd->Port();
        m_portRetry->stop();
        if (m_portNotice) m_portNotice->close();
        CWebEnginePage::TrustLocalApi(static_cast<quint16>(m_httpd->Port()),
                                      QSslCertificate(m_httpd->CertificatePem()));
    } else if (m_httpd->PortInUse() == 0) {
        // Waiting mends no other failure.
        m_portRetry->stop();
    } else if (!retry) {
        // Taken once the program holding the port quits.
        m_portRetry->start(nrx::currentClock().timerIntervalMs(kPortRetryMs));
        // Once the event loop runs, over the window that start-up shows: a window manager
        // keeps a notice above its window only when that window was there first.
        QMetaObject::invokeMethod(this, &CMainWindow::handle_tellPortInUse, Qt::QueuedConnection);
    }
}

void CMainWindow::handle_show(CApplication* app) {
    m_loginUI->setMenuBar(m_menuBar);
    connect(app, &CApplication::sig_browserStartup, this, &CMainWindow::slot_show);
    m_loginUI->handle_switch_brower_model(false);
    handle_delayLogin();
    // There is no activation event at launch here: start-up counts as one.
    handle_activate();
}

// ---- Activation -----------------------------------------------------------------------

void CMainWindow::handle_activate() {
    if (g_isBrowseStartup || m_loginUI->isBrowserMode()) return;
    if (m_connected) {
        show();
    } else {
        m_loginUI->show();
    }
}

bool CMainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ApplicationActivate) {
        handle_activate();
    } else if (event->type() == QEvent::Close && watched == qApp) {
        handle_exit_application();
    } else if (event->type() == QEvent::Quit && watched == qApp) {
        // The desktop session ends (the session manager's last message).
        qInfo() << "The desktop session ends: the program ends";
        handle_exit_application();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---- Automatic login ------------------------------------------------------------------

void CMainWindow::handle_delayLogin() {
    m_delayTimer = new QTimer(this);
    connect(m_delayTimer, &QTimer::timeout, this, &CMainWindow::slot_delayLogin);
    m_delayTimer->start(kDelayLoginMs);
}

void CMainWindow::slot_delayLogin() {
    m_delayTimer->stop();
    disconnect(m_delayTimer, nullptr, this, nullptr);
    m_delayTimer->deleteLater();
    m_delayTimer = nullptr;
    if (g_isBrowseStartup) return;
    handle_default_connect();
}

void CMainWindow::handle_default_connect() {
    for (const ServerEntry& entry : m_servers) {
        if (!entry.isDefault) continue;
        handle_load(entry.name, entry.url, true);
        return;
    }
}

// ---- Loading a server -----------------------------------------------------------------

void CMainWindow::handle_createWebEngine() {
    m_view = new CWebEngineView(this);
    // The view does not own the page it is given: the view's child, it goes with the view.
    m_view->setPage(new CWebEnginePage(QWebEngineProfile::defaultProfile(), m_view));
    m_view->handle_createPopMenu();
    if (m_text) m_view->handle_translator(*m_text);
    m_splitter->insertWidget(0, m_view);
    connect(m_view->page(), &QWebEnginePage::loadFinished, this, &CMainWindow::Slot_LoadUrlFinish);
}

void CMainWindow::handle_destroyWebEngine() {
    if (!m_view) return;
    QWebEnginePage* page = m_view->page();
    disconnect(page, &QWebEnginePage::loadFinished, this, &CMainWindow::Slot_LoadUrlFinish);
    // A load under way goes with the view: nothing will finish it.
    if (m_loading) handle_endLoad();
    // This may run under the view's own handlers (its context menu's run): both go once
    // control is back in the event loop, the page first.
    m_view->hide();
    page->deleteLater();
    m_view->deleteLater();
    m_view = nullptr;
}

void CMainWindow::handle_load(const QString& name, const QString& url, bool) {
    qDebug() << "handle_load";
    m_loginUI->handle_setControlState(false);
    if (name.isEmpty() || url.isEmpty() || !QUrl(url, QUrl::TolerantMode).isValid()) {
        m_loginUI->handle_setControlState(true);
        return;
    }
    if (!HasWebScheme(url)) {
        m_loginUI->handle_setControlState(true);
        m_loginUI->handle_set_login_state(m_text->ConnectFailed);
        return;
    }
    m_loading = true;
    m_loadLimit->start(nrx::currentClock().timerIntervalMs(kLoadLimitMs));
    m_loginUI->handle_showCancel(true);
    m_loginUI->handle_set_login_state("loading...");
    m_name = name;
    m_url = url;
    if (!m_view) handle_createWebEngine();
    const QString device = m_core ? m_core->Get_Deviceuuid() : QString();
    m_view->page()->load(QUrl(url + "/app/login?uuid=" + device, QUrl::TolerantMode));
}

void CMainWindow::Slot_LoadUrlFinish(bool ok) {
    if (!m_view) return;
    // Every page shown, the login page and those it leads to, speaks the shell's language.
    if (ok) handle_tellPageLanguage();
    if (!m_loading) {
        m_loginUI->handle_setControlState(true);
        return;
    }
    ReportLoadEnd(ok);
    handle_endLoad();
    if (!ok) {
        m_loginUI->handle_set_login_state(m_text->ConnectFailed);
    } else {
        qDebug() << "1" << m_view->title();
        if (!m_view->title().contains(kAcceptedTitle, Qt::CaseSensitive)) {
            m_loginUI->handle_set_login_state(m_text->ConnectFailed);
        } else {
            qDebug() << "2";
            if (m_view->url().toString() == "about:blank") {
                m_loginUI->handle_set_login_state("about:blank");
            } else {
                handle_alreay_login();
            }
        }
    }
    m_loginUI->handle_setControlState(true);
}

void CMainWindow::handle_endLoad() {
    m_loading = false;
    m_loadLimit->stop();
    m_loginUI->handle_setControlState(true);
    m_loginUI->handle_showCancel(false);
}

void CMainWindow::slot_cancelLoad() {
    handle_abandonLoad("cancelled");
}

void CMainWindow::handle_abandonLoad(const char* why) {
    if (!m_loading) return;
    qInfo() << "The load of" << m_url << "ends unfinished:" << why;
    // Told as a failed load is, so that a start watched through its output does not wait on.
    ReportLoadEnd(false);
    handle_endLoad();
    // The view goes with its load, so that no late answer of it is taken for a later load's.
    handle_destroyWebEngine();
    m_loginUI->handle_set_login_state(m_text->ConnectFailed);
}

void CMainWindow::handle_alreay_login() {
    m_connected = true;
    m_loginUI->hide();
    setMenuBar(m_menuBar);
    showMaximized();
    m_actExitServer->setVisible(true);
    m_loginUI->handle_deal_account(m_name, m_url);
    const QList<QAction*> actions = m_serverMenu->actions();
    for (int i = 0; i + 1 < actions.size(); ++i) {
        if (actions[i]->toolTip() == m_url) actions[i]->setChecked(true);
    }
}

// ---- Server switching, leaving and returning ------------------------------------------

void CMainWindow::slot_actServer() {
    auto* action = qobject_cast<QAction*>(sender());
    if (!action) return;
    handle_destroyWebEngine();
    if (m_core) m_core->CloseActiveApp(19);
    handle_load(action->objectName(), action->toolTip(), true);
}

void CMainWindow::slot_exitServer() {
    handle_destroyWebEngine();
    if (m_core) m_core->CloseActiveApp(19);
    m_actExitServer->setVisible(false);
    slot_return();
    m_loginUI->show();
}

void CMainWindow::slot_return() {
    m_connected = false;
    m_loginUI->handle_Init();
    hide();
    m_loginUI->setMenuBar(m_menuBar);
    m_actExitServer->setVisible(false);
    for (QAction* action : m_serverMenu->actions()) action->setChecked(false);
}

void CMainWindow::slot_browserActive() {
    handle_destroyWebEngine();
    emit sig_return();
    m_loginUI->handle_switch_brower_model(true);
}

void CMainWindow::slot_show() {
    m_loginUI->handle_switch_brower_model(true);
    m_loginUI->hide();
}

void CMainWindow::slot_bringToFront() {
    QWidget* window = m_connected ? static_cast<QWidget*>(this) : static_cast<QWidget*>(m_loginUI);
    // Shown is not enough for a minimised window: it stays iconic until its state is cleared.
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    // Hidden a moment ago, the window is still the display's focus window while the widgets
    // already count none active (the platform waits 0.4 s for focus to come back before it
    // lets go), so the focus the window manager gives it again changes nothing there: it
    // would show without its focus and caret. It is made the active window here.
    if (QGuiApplication::focusWindow() == window->windowHandle()) {
        QApplication::setActiveWindow(window);
    }
}

void CMainWindow::slot_exitOnSignal(int signalNumber) {
    qInfo() << "Signal" << signalNumber << "received: the program ends";
    handle_exit_application();
}

void CMainWindow::handle_beginExitWaits() {
    std::call_once(m_exitWaitsBegun, [this] {
        // Requests waiting on the server (an activation, a task being built, the heartbeat)
        // come back now, so neither the local API's request threads nor the session's close
        // wait for a silent server.
        if (m_core) m_core->EndServerRequests();
        // The waits run side by side: a page's request or a gate's thread stuck in a system
        // call (a file on a disk that does not answer) must not hold the exit, nor add to the
        // session's close.
        m_exitWaits = QDeadlineTimer(kExitWaitLimit);
        if (m_portal) m_portal->RequestStop(m_exitWaits);
        if (m_core) m_sessionClose = std::thread([this] { m_core->CloseActiveApp(19); });
    });
}

void CMainWindow::handle_exit_application() {
    // Several ways out may come at once (a signal while the tray's menu ends the program).
    if (m_exiting) return;
    m_exiting = true;
    handle_beginExitWaits();
    if (m_updateWorker) m_updateWorker->handle_stop();
    handle_destroyWebEngine();
    // The exit may run inside the click on the icon and the run of its menu: hiding or
    // deleting the icon deletes both, so it goes once control is back in the event loop.
    m_tray->deleteLater();
    m_tray = nullptr;
    m_portRetry->stop();
    // Its own limit from here: the GUI thread may come to it after the others' has passed.
    if (m_httpd && !m_httpd->StopHttpdServer(kExitWaitLimit)) {
        m_apiLeftRunning = true;
        NoteThreadLeftBehind("A local API request");
    }
    if (m_sessionClose.joinable()) m_sessionClose.join();
    printf("handle_exit_application\n");
    fflush(stdout);
    // Ends every event loop, also those of open dialogs (a file dialog, About, the tray's
    // menu) that the exit may run inside; what is under them on the stack, such as the
    // core's answer to the file dialog, finishes before the core goes.
    QCoreApplication::quit();
}

void CMainWindow::handle_deleteNorixCore() {
    // The event loop ended by another way than the exit path: the gates stop, and a signal
    // from now on begins nothing.
    std::call_once(m_exitWaitsBegun, [this] {
        m_exitWaits = QDeadlineTimer(kExitWaitLimit);
        if (m_portal) m_portal->RequestStop(m_exitWaits);
    });
    // Begun by a signal whose exit path never ran.
    if (m_sessionClose.joinable()) m_sessionClose.join();
    // A thread left behind (here or by a sign-out's close) may still call them: they stay
    // until the process ends.
    const bool gatesEnded = !m_portal || m_portal->WaitStopped(m_exitWaits);
    if (m_apiLeftRunning || !gatesEnded || ThreadsWereLeftBehind()) return;
    // Nothing calls them once the event loop ends; their threads end with them, the portal's
    // (which uses the core) before the core's.
    delete m_httpd;
    m_httpd = nullptr;
    delete m_portal;
    m_portal = nullptr;
    delete m_core;
    m_core = nullptr;
}

// ---- Language -------------------------------------------------------------------------

void CMainWindow::slot_actChinese() {
    handle_pickLanguage(1);
}

void CMainWindow::slot_actEnglisg() {
    handle_pickLanguage(0);
}

// The core announces a language that holds with sig_languageChanged, which switches the
// windows. One it refuses (the network marked out), or a pick without a core, switches them
// for this run only.
void CMainWindow::handle_pickLanguage(int language) {
    const int result = m_core ? m_core->SetLanguage(language) : CORE_PART_MISSING;
    if (result != CORE_OK && result != CORE_NOT_STORED) slot_switch_language(language);
}

// Taken once: the key leaves the shell's file when the core has stored it, or would never take it.
void CMainWindow::handle_adoptEarlierLanguage() {
    if (!m_earlierLanguage) return;
    const int result = m_core->SetLanguage(*m_earlierLanguage);
    if (result == CORE_NOT_STORED || result == CORE_NETWORK_OUT) return;
    m_earlierLanguage.reset();
    handle_saveConfigINI();
}

// The windows' texts and the page's language; the setting itself is the core's.
void CMainWindow::slot_switch_language(int language) {
    m_settings.language = language;
    const QString prefix = kCatalogues;
    if (language == 0) {
        m_actEnglish->setChecked(true);
        m_qtCatalogue = prefix + "qtranslatorEN.qm";
        m_textCatalogue = prefix + "NorixEnterpriseEN.qm";
    } else if (language == 1) {
        m_actChinese->setChecked(true);
        m_qtCatalogue = prefix + "qtranslatorCN.qm";
        m_textCatalogue = prefix + "NorixEnterpriseCN.qm";
    }
    handle_tellPageLanguage();
    // A translator that cannot load its file is left empty.
    m_qtTranslator->load(m_qtCatalogue);
    m_textTranslator->load(m_textCatalogue);
    delete m_text;
    m_text = new CText;
    handle_translator();
    if (m_view) m_view->handle_translator(*m_text);
    m_loginUI->handle_translator();
    if (m_tray) m_tray->handle_translator();
}

void CMainWindow::handle_tellPageLanguage() {
    const QString code = PageLanguage(m_settings.language);
    if (m_view && !code.isEmpty()) m_view->page()->runJavaScript(PageCall("changeLang", {code}));
}

void CMainWindow::handle_translator() {
    m_serverMenu->setTitle(m_text->Server);
    m_helpMenu->setTitle(m_text->Help);
    m_languageMenu->setTitle(m_text->Language);
    m_actExitServer->setText(m_text->ExitServer);
    m_actAbout->setText(m_text->About);
    m_actSetting->setText(m_text->Setting);
    m_actMachineCode->setText(m_text->MachineCode);
    m_actCheckUpdate->setText(m_text->CheckUpdate);
    m_actChinese->setText(m_text->Chinese);
    m_actEnglish->setText(m_text->English);
    m_actUserManual->setText(m_text->UserManual);
    m_actTutorial->setText(m_text->Tutorial);
}
