#include "shell/CWebEngineView.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDebug>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>

#include "resource/CText.h"
#include "shell/PageScript.h"

CWebEngineView::CWebEngineView(QWidget* parent) : QWebEngineView(parent) {
    connect(this, &QWebEngineView::urlChanged, this, &CWebEngineView::Slot_UrlChanged);
    setAcceptDrops(true);
}

void CWebEngineView::handle_createPopMenu() {
    qDebug() << page();
    m_menu = new QMenu(this);
    m_menu->setStyleSheet("QMenu{font-size:13px}");
    m_copy = pageAction(QWebEnginePage::Copy);
    m_paste = pageAction(QWebEnginePage::Paste);
    m_cut = pageAction(QWebEnginePage::Cut);
    m_selectAll = pageAction(QWebEnginePage::SelectAll);
    m_back = pageAction(QWebEnginePage::Back);
    m_forward = pageAction(QWebEnginePage::Forward);
    m_reload = pageAction(QWebEnginePage::Reload);
    m_menu->addAction(m_back);
    m_menu->addAction(m_forward);
    m_menu->addAction(m_reload);
    m_menu->addSeparator();
    m_menu->addAction(m_copy);
    m_menu->addAction(m_paste);
    m_menu->addAction(m_cut);
    m_menu->addAction(m_selectAll);
    for (QAction* action : {m_back, m_forward, m_reload}) action->setIconVisibleInMenu(false);
}

void CWebEngineView::handle_translator(const CText& text) {
    if (!m_menu) return;
    m_copy->setText(text.Copy);
    m_paste->setText(text.Paste);
    m_cut->setText(text.Cut);
    m_selectAll->setText(text.SelectAll);
    m_back->setText(text.Back);
    m_forward->setText(text.Forward);
    m_reload->setText(text.Reload);
}

void CWebEngineView::Slot_UrlChanged(const QUrl&) {}

bool CWebEngineView::event(QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride && m_menu) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Exactly the command modifier (Control here, Command on macOS): Shift+V is no paste.
        if (key->modifiers() == Qt::ControlModifier) {
            if (key->key() == Qt::Key_V) m_paste->trigger();
            if (key->key() == Qt::Key_C) m_copy->trigger();
            if (key->key() == Qt::Key_X) m_cut->trigger();
        }
    }
    return QWebEngineView::event(event);
}

void CWebEngineView::contextMenuEvent(QContextMenuEvent*) {
    if (!m_menu) return;
    m_reload->setEnabled(true);
    m_menu->exec(QCursor::pos());
}

void CWebEngineView::dragEnterEvent(QDragEnterEvent* event) {
    event->accept();
    QWebEngineView::dragEnterEvent(event);
    if (event->mimeData()->hasFormat("text/uri-list")) event->acceptProposedAction();
}

void CWebEngineView::dropEvent(QDropEvent* event) {
    QWebEngineView::dropEvent(event);
    for (const QUrl& url : event->mimeData()->urls()) {
        QString path = url.toLocalFile();
        const bool folder = QFileInfo(path).isDir();
        // Folder URLs may end in a separator; the page gets the folder's path without it.
        if (folder && path.size() > 1 && path.endsWith('/')) path.chop(1);
        page()->runJavaScript(PageCall("NorixDrage", {folder ? "folder" : "file", path}));
    }
}
