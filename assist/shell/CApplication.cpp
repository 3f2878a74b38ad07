#include "shell/CApplication.h"

#include <QFileOpenEvent>
#include <QIcon>

#include "shell/ShellGlobals.h"

CMainWindow* g_mw = nullptr;
bool g_isBrowseStartup = false;

// Every window shows the program's icon, and the desktop pairs the windows with the menu entry
// norix-assist.desktop (whose StartupWMClass names the windows' class, the program's name).
CApplication::CApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setDesktopFileName("norix-assist");
    QIcon icon;
    for (const char* picture : {":/resource/image/quib32.png", ":/resource/image/quib64.png"}) {
        icon.addFile(picture);
    }
    setWindowIcon(icon);
}

bool CApplication::event(QEvent* event) {
    if (event->type() == QEvent::FileOpen) {
        g_isBrowseStartup = true;
        emit sig_browserStartup(static_cast<QFileOpenEvent*>(event)->file());
    }
    return QApplication::event(event);
}
