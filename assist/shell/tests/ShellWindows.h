// The shell's windows made as main makes them, without the core and the local API server
// (the login page is then asked for without a device id), over a saved-server list written
// first, on a display with a window manager and a system tray unless a test removes them.
// Screenshots go to the build folder's artefacts.
#pragma once

#include <QString>
#include <QVector>

#include <memory>

#include <gtest/gtest.h>

#include "DesktopService.h"
#include "shell/ServerConfigFile.h"

class CLoginUI;
class CMainWindow;
class QWidget;

namespace nrx::test {

class ShellWindows : public ::testing::Test {
protected:
    ~ShellWindows() override;

    // Writes ServerConfig.xml and the settings (none for a language below 0: the files are
    // left as the test made them), then starts the shell (not yet the event loop).
    void Start(const QVector<ServerEntry>& servers, int language = 0);
    // The two halves of Start, for a test that does what main does in between.
    void Build(const QVector<ServerEntry>& servers, int language);
    void Show();
    // Then the core and the local API server, on a port no other process uses.
    void StartCore();
    // Whether `port` of 127.0.0.1 is free now.
    static bool PortFree(quint16 port);
    // Waits until the window manager has made `window` active, as it does a moment after it
    // shows; the application's activation then shows a window by itself. A user acts on a
    // window after that, and so does a test that hides or minimises one.
    static bool WaitActive(QWidget* window);
    // Waits until the main window shows an accepted page.
    bool WaitConnected();
    QVector<ServerEntry> SavedServers() const;
    // Takes the desktop's tray away and waits until the application sees none: it learns of
    // the tray's end from the display, a moment later when it had seen the tray.
    void RemoveTray();
    // Saves a picture of `window` as <name>.png among the test artefacts.
    static void SaveScreenshot(QWidget* window, const QString& name);

    // The desktop's window manager and tray; reset, the display has none.
    std::unique_ptr<DesktopService> windowManager_ = DesktopService::WindowManager();
    std::unique_ptr<DesktopService> trayHost_ = DesktopService::Tray();
    CMainWindow* main_ = nullptr;
    CLoginUI* login_ = nullptr;
    quint16 apiPort_ = 0;
};

}  // namespace nrx::test
