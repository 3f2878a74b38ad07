#include "shell/CMiniTray.h"

#include <QAction>
#include <QCursor>
#include <QMenu>

#include <cstdio>

#include "resource/CText.h"
#include "shell/CMainWindow.h"
#include "shell/ShellGlobals.h"

CMiniTray::CMiniTray(QObject* parent)
    : QSystemTrayIcon(parent), m_menu(new QMenu), m_exit(new QAction(nullptr)) {
    setToolTip("QUIB Enterprise 3.0");
    m_menu->addAction(m_exit);
    connect(this, &QSystemTrayIcon::activated, this, &CMiniTray::slot_activatedSysTrayIcon);
    connect(m_exit, &QAction::triggered, this, &CMiniTray::slot_actExit);
    setIcon(QIcon(":/resource/image/quib32.png"));
}

CMiniTray::~CMiniTray() {
    delete m_menu;
    delete m_exit;
}

void CMiniTray::handle_translator() {
    m_exit->setText(g_mw->text()->Exit);
}

void CMiniTray::slot_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Context) {
        m_menu->exec(QCursor::pos());
        return;
    }
    if (reason != QSystemTrayIcon::Trigger) return;
    if (!g_mw->isConnected()) fputs("xxxxxxxxxxxxxxxxxx\n", stderr);
    g_mw->slot_bringToFront();
}

void CMiniTray::slot_actExit() {
    g_mw->handle_exit_application();
}
