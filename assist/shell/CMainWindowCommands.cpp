// The main window's commands outside the login flow: the Help menu's dialogs and update
// check, the manual and the tutorial, the debugging view's key and the version text.
#include "shell/CMainWindow.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QFileInfo>
#include <QKeyEvent>
#include <QUrl>
#include <QWebEngineView>

#include "core/FileManager.h"
#include "core/NorixCore.h"
#include "shell/CAboutUI.h"
#include "shell/CCheckUpdateUI.h"
#include "shell/CLoginUI.h"
#include "shell/CMachineCodeUI.h"
#include "shell/CSetting.h"
#include "shell/CThread.h"
#include "shell/CWebEngineView.h"
#include "shell/DialogLook.h"
#include "shell/PageScript.h"
#include "shell/ProgramFiles.h"

namespace {

const char kVersion[] = NRX_ASSIST_VERSION_TEXT;
const char kManual[] = "VUZOvodaz.pdf";

}  // namespace

QString CMainWindow::handle_getVersion() const {
    return kVersion;
}

QString CMainWindow::deviceCode() const {
    return m_core ? m_core->Get_Deviceuuid() : QString();
}

QWidget* CMainWindow::dialogWindow() {
    return isVisible() ? static_cast<QWidget*>(this) : m_loginUI;
}

void CMainWindow::handle_placeDialog(QWidget* dialog) {
    PlaceOver(dialog, dialogWindow());
}

template <typename Dialog>
void CMainWindow::handle_runDialog() {
    Dialog dialog(dialogWindow());
    handle_placeDialog(&dialog);
    ModalToItsWindow(&dialog);
    dialog.exec();
}

void CMainWindow::slot_aboutUI() {
    handle_runDialog<CAboutUI>();
}

void CMainWindow::slot_settingUI() {
    handle_runDialog<CSetting>();
}

void CMainWindow::slot_machineCode() {
    handle_runDialog<CMachineCodeUI>();
}

// The worker and the window are made once; each call places the window and starts a check,
// whose answer shows it (Help passes false: not quiet).
void CMainWindow::slot_checkupdate(bool quiet) {
    if (!m_updateWorker) m_updateWorker = new CThread;
    if (!m_checkUpdateUI) m_checkUpdateUI = new CCheckUpdateUI(quiet, nullptr);
    // The window it speaks for may have changed since the last check.
    BelongTo(m_checkUpdateUI, dialogWindow());
    handle_placeDialog(m_checkUpdateUI);
    m_updateWorker->handle_startCheck(m_checkUpdateUI);
}

// The manual shipped with the program, in the desktop's viewer for it; failing that, shown in
// the file manager. Nothing is reported to the user.
void CMainWindow::slot_UserManaual() {
    const QString path = ProgramFile(kManual);
    if (QFileInfo::exists(path) && QDesktopServices::openUrl(QUrl::fromLocalFile(path))) return;
    DesktopFileManager manager;
    OpenFileLocation(path, manager);
}

void CMainWindow::slot_UserToturial() {
    if (m_view) m_view->page()->runJavaScript(PageCall("navPage"));
}

void CMainWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F5 && m_debugView) {
        m_debugView->load(m_debugAddress);
        m_debugView->setVisible(m_debugView->isHidden());
        m_debugView->resize(width(), height() / 3);
    } else if (event->key() == Qt::Key_V && event->modifiers() == Qt::ControlModifier) {
        qDebug() << "control modifier_____________";
    }
    QMainWindow::keyPressEvent(event);
}
