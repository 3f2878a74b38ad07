// The hub of the desktop shell: it shows the server's web interface in its browser view,
// carries the menus, holds the saved servers, the translators and the text table, and creates
// the core, the gate portal and the local API server. It runs the login flow (load a server's login
// page, accept it, show the main window), switching and leaving a server, browser mode and the exit
// path. There is one, reached through g_mw; it lives until the process ends.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <QDeadlineTimer>
#include <QMainWindow>
#include <QPointer>
#include <QUrl>
#include <QVector>

#include "shell/ServerConfigFile.h"
#include "shell/ShellSettingsFile.h"

class CApplication;
class CCheckUpdateUI;
class CLoginUI;
class CMiniTray;
class CText;
class CThread;
class CWebEngineView;
class NorixCore;
class NorixHttpd;
class NorixPortal;
class QActionGroup;
class QSplitter;
class QTimer;
class QTranslator;
class QWebEngineView;

class CMainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit CMainWindow(QWidget* parent = nullptr);
    ~CMainWindow() override;

    // Start-up, called by main in this order.
    void handle_setLoginUI(CLoginUI* loginUI);
    void handle_createMainWindow();
    void handle_createNorixCore();

    // Loads a server's login page; the outcome goes to the login window's status line.
    void handle_load(const QString& name, const QString& url, bool fromUser);
    // Stops what works for the program and ends every event loop; main then deletes the core.
    void handle_exit_application();
    // Begins the exit's waits on what may not answer, side by side: the end of the server's
    // requests, the gates' stop and the session's close. Once; any thread, so that a signal
    // begins them while the GUI thread still finishes what it was doing (a window's first
    // paint takes 0.4 s of CPU and more). The exit path waits for them.
    void handle_beginExitWaits();
    // The core, the gate portal and the local API server go, once no event loop runs any more.
    void handle_deleteNorixCore();
    // A window was closed: without a system tray nothing could bring it back, so the program
    // ends; with one it runs on in the tray.
    void handle_windowClosed();

    // The saved servers, edited in place by the login window, and the settings file values.
    // A file that cannot be saved is told to the user.
    QVector<ServerEntry>& serverList() { return m_servers; }
    int handle_readServerXML();
    void handle_saveServerXML();
    void handle_readConfigINI();
    void handle_saveConfigINI();
    // The windows' language. The program's one language setting is the core's; until the core
    // exists the windows take what it will load.
    int language() const { return m_settings.language; }
    // Files set aside before the window was made, told with the others once the core is made.
    void handle_addSetAsideFiles(const QList<SetAsideFile>& files) { m_setAsideFiles += files; }
    // The settings file's values; the settings dialog changes the two start-up choices.
    ShellSettings& shellSettings() { return m_settings; }

    // The program's version text, "3.0.0 Build 14".
    QString handle_getVersion() const;
    // This machine's identity as the core reports it; empty before the core exists.
    QString deviceCode() const;

    const CText* text() const { return m_text; }
    bool isConnected() const { return m_connected; }
    CLoginUI* loginUI() const { return m_loginUI; }
    CWebEngineView* browserView() const { return m_view; }
    QMenu* serverMenu() const { return m_serverMenu; }
    QAction* exitServerAction() const { return m_actExitServer; }
    QActionGroup* serverActionGroup() const { return m_serverGroup; }
    CMiniTray* tray() const { return m_tray; }
    QMenu* helpMenu() const { return m_helpMenu; }
    QWebEngineView* debugView() const { return m_debugView; }
    // The update check's worker and window, made at the first check.
    CThread* updateWorker() const { return m_updateWorker; }
    CCheckUpdateUI* updateCheckUI() const { return m_checkUpdateUI; }
    // The window a dialog speaks for and belongs to: the main window while it shows, else the
    // login window.
    QWidget* dialogWindow();
    // The one menu bar, lent to the login window while no server page is shown.
    QMenuBar* sharedMenuBar() const { return m_menuBar; }

signals:
    void sig_return();
    void sig_browserActive();

public slots:
    void slot_delayLogin();
    void handle_show(CApplication* app);
    void slot_show();
    void slot_return();
    void slot_switch_language(int language);
    void slot_actServer();
    void slot_exitServer();
    void slot_actChinese();
    void slot_actEnglisg();
    // The Help menu's commands and those no menu offers.
    void slot_aboutUI();
    void slot_settingUI();
    void slot_machineCode();
    void slot_checkupdate(bool quiet);
    void slot_UserManaual();
    void slot_UserToturial();
    void Slot_LoadUrlFinish(bool ok);
    // The user gives up the load under way: it ends as a failed load does.
    void slot_cancelLoad();
    void slot_browserActive();
    // Shows the window of the current state in front: the main window while a server is
    // signed in, else the login window.
    void slot_bringToFront();
    // A signal from outside (SIGTERM, SIGINT) ends the program through the exit path.
    void slot_exitOnSignal(int signalNumber);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // F5 shows or hides the debugging view.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void handle_createMenu();
    void handle_createBrowserDebuggerUI();
    void handle_createWebEngine();
    void handle_destroyWebEngine();
    void handle_delayLogin();
    void handle_default_connect();
    void handle_alreay_login();
    // A load ends, whatever its outcome: the time limit stops and the controls are usable.
    void handle_endLoad();
    // Ends a load that did not finish (no answer in time, or cancelled) as a failed one.
    void handle_abandonLoad(const char* why);
    void handle_translator();
    // The saved servers' pages may use the local API.
    void handle_allowSavedServers();
    // Tells the user once of the stored files found damaged and moved aside or not saved, the
    // shell's and the core's.
    void handle_tellSetAsideFiles();
    // After a save to `path`, which may have set files aside beyond the first `noted`: notes
    // a save that failed (once per run for each file) and tells the user of what was noted
    // once the event loop runs.
    void handle_noteSave(const QString& path, bool written, int noted);
    // The user's pick in the Language menu, stored as the core's language setting.
    void handle_pickLanguage(int language);
    // An earlier version's language choice, kept in the shell's file, becomes the core's
    // language setting.
    void handle_adoptEarlierLanguage();
    // Tells the user, while the local API waits for its port that another program holds, that
    // the server's page cannot reach this client until then.
    void handle_tellPortInUse();
    // Starts the local API; while another program holds its port, it tries again every few
    // seconds and the notice goes once it serves.
    void handle_startLocalApi();
    // Has the page shown speak the shell's language.
    void handle_tellPageLanguage();
    // What an activation of the application shows.
    void handle_activate();
    // Centres a dialog on the window it belongs to.
    void handle_placeDialog(QWidget* dialog);
    // Runs one of the Help menu's modal dialogs.
    template <typename Dialog>
    void handle_runDialog();

    QSplitter* m_splitter = nullptr;
    CLoginUI* m_loginUI = nullptr;
    CWebEngineView* m_view = nullptr;
    QWebEngineView* m_debugView = nullptr;
    QUrl m_debugAddress;
    QVector<ServerEntry> m_servers;
    QList<SetAsideFile> m_setAsideFiles;   // the shell's own, until the user is told
    QStringList m_notSavedTold;            // files whose failed save the user was told of
    std::optional<int> m_earlierLanguage;  // an earlier version's, until the core takes it
    NorixCore* m_core = nullptr;
    NorixPortal* m_portal = nullptr;
    NorixHttpd* m_httpd = nullptr;
    CText* m_text = nullptr;
    QAction* m_actExitServer = nullptr;
    QMenu* m_serverMenu = nullptr;
    QActionGroup* m_serverGroup = nullptr;
    ShellSettings m_settings;
    bool m_connected = false;
    QMenuBar* m_menuBar = nullptr;
    QTranslator* m_qtTranslator = nullptr;
    QTranslator* m_textTranslator = nullptr;
    QString m_qtCatalogue;
    QString m_textCatalogue;
    QMenu* m_helpMenu = nullptr;
    QAction* m_actAbout = nullptr;
    QAction* m_actSetting = nullptr;
    QAction* m_actMachineCode = nullptr;
    QAction* m_actCheckUpdate = nullptr;
    QMenu* m_languageMenu = nullptr;
    QAction* m_actChinese = nullptr;
    QAction* m_actEnglish = nullptr;
    QAction* m_actUserManual = nullptr;
    QAction* m_actTutorial = nullptr;
    bool m_loading = false;
    QTimer* m_loadLimit = nullptr;
    QTimer* m_portRetry = nullptr;
    QPointer<QWidget> m_portNotice;
    QString m_name;
    QString m_url;
    CMiniTray* m_tray = nullptr;
    bool m_exiting = false;
    // The exit left a local API request thread running (stuck in a system call): the
    // local API, the portal and the core it reaches stay until the process ends.
    std::atomic<bool> m_apiLeftRunning{false};
    // The exit's waits begin once (handle_beginExitWaits), on whichever thread asks first.
    std::once_flag m_exitWaitsBegun;
    // Until when the exit waits on threads that may not answer (kExitWaitLimit).
    QDeadlineTimer m_exitWaits;
    // The session's close at the exit; joined by the exit path, or before the core goes.
    std::thread m_sessionClose;
    QTimer* m_delayTimer = nullptr;
    CThread* m_updateWorker = nullptr;
    CCheckUpdateUI* m_checkUpdateUI = nullptr;
};
