#include "ShellWindows.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "FixedLocalPort.h"
#include "WebWait.h"
#include "core/SettingOptions.h"
#include "shell/CApplication.h"
#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"
#include "shell/ProgramFont.h"
#include "shell/ShellGlobals.h"
#include "shell/ShellSettingsFile.h"

namespace nrx::test {

ShellWindows::~ShellWindows() {
    delete main_;
    delete login_;
    g_mw = nullptr;
    g_isBrowseStartup = false;
    // The exit path ends the application's loops with QCoreApplication::quit(). Asked while
    // none runs, that quit stays pending and would end at once every loop that a later test of
    // this process starts, a dialog's among them: the application's own loop takes it up.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
}

void ShellWindows::RemoveTray() {
    trayHost_.reset();
    EXPECT_TRUE(WaitUntil([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }));
}

void ShellWindows::Start(const QVector<ServerEntry>& servers, int language) {
    Build(servers, language);
    Show();
}

void ShellWindows::Build(const QVector<ServerEntry>& servers, int language) {
    if (!servers.isEmpty()) WriteServerConfig(ServerConfigPath(), servers);
    if (language >= 0) {
        WriteShellSettings(ShellSettingsPath(), ShellSettings());
        // The program's one language setting.
        QSettings(preferencesFilePath(), QSettings::IniFormat).setValue("Language", language);
    }
    SetProgramFont();
    main_ = new CMainWindow;
    g_mw = main_;
    login_ = new CLoginUI;
    main_->handle_setLoginUI(login_);
    main_->handle_createMainWindow();
    main_->slot_switch_language(main_->language());
}

void ShellWindows::Show() {
    main_->handle_show(qobject_cast<CApplication*>(qApp));
}

bool ShellWindows::WaitActive(QWidget* window) {
    return WaitUntil([&] { return QApplication::activeWindow() == window; });
}

void ShellWindows::StartCore() {
    apiPort_ = static_cast<quint16>(FixedLocalPort());
    qputenv("NORIX_LOCAL_API_PORT", QByteArray::number(apiPort_));
    main_->handle_createNorixCore();
}

bool ShellWindows::PortFree(quint16 port) {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

bool ShellWindows::WaitConnected() {
    return WaitUntil([&] { return main_->isConnected() && main_->isVisible(); });
}

QVector<ServerEntry> ShellWindows::SavedServers() const {
    QVector<ServerEntry> list;
    ReadServerConfig(ServerConfigPath(), &list);
    return list;
}

void ShellWindows::SaveScreenshot(QWidget* window, const QString& name) {
    QDir().mkpath(NRX_SHELL_ARTEFACTS);
    const QString path = QString(NRX_SHELL_ARTEFACTS) + "/" + name + ".png";
    // A window that is not shown is never exposed: said at once.
    ASSERT_TRUE(window->isVisible()) << name.toStdString() << " is not shown";
    // From the display, so the web view's pixels, which the widget does not paint, are in it;
    // the window is painted there first.
    EXPECT_TRUE(
        WaitUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
    window->repaint();
    const QPixmap picture = window->screen()->grabWindow(window->winId());
    EXPECT_TRUE(picture.save(path)) << path.toStdString();
}

}  // namespace nrx::test
