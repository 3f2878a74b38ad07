#include "shell/CApplication.h"

#include <QFileOpenEvent>

#include "shell/ShellGlobals.h"

CMainWindow* g_mw = nullptr;
bool g_isBrowseStartup = false;

CApplication::CApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool CApplication::event(QEvent* event) {
    if (event->type() == QEvent::FileOpen) {
        g_isBrowseStartup = true;
        emit sig_browserStartup(static_cast<QFileOpenEvent*>(event)->file());
    }
    return QApplication::event(event);
}
