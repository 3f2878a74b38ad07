// NorixAssist: the desktop program. main builds the application, the main window and the login
// window, has the main window create the core and the local API server, and runs the event
// loop until the exit path quits it.
#include <QFont>
#include <QStandardPaths>

#include "core/PrivateData.h"
#include "shell/CApplication.h"
#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"
#include "shell/ShellGlobals.h"

namespace {

// A second instance is not refused: two may run.
bool check_process_running(const QString&) {
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // The web engine shares OpenGL contexts with the widgets; set before the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    CApplication app(argc, argv);
    // Before anything writes there; the folder's name needs the application's name.
    MakeProgramDataPrivate(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    app.setQuitOnLastWindowClosed(false);
    check_process_running(QCoreApplication::applicationName() + ".exe");
    QFont font("Microsoft YaHei");
    font.setPixelSize(14);
    QApplication::setFont(font);

    g_mw = new CMainWindow;
    g_mw->handle_setLoginUI(new CLoginUI);
    g_mw->handle_createMainWindow();
    g_mw->slot_switch_language(g_mw->language());
    g_mw->handle_createNorixCore();
    g_mw->handle_show(&app);
    return app.exec();
}
