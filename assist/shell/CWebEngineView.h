// The browser view that shows the server's web interface in the main window: a fixed
// context menu, the edit shortcuts wired to the page's edit actions, and files and folders
// dropped onto it handed to the page's NorixDrage function, one call per item.
#pragma once

#include <QWebEngineView>

class CText;
class QAction;
class QMenu;

class CWebEngineView : public QWebEngineView {
    Q_OBJECT

public:
    explicit CWebEngineView(QWidget* parent);

    // Builds the context menu from the page's actions; called once the view has its page.
    void handle_createPopMenu();
    // Sets the context menu's texts from the current text table.
    void handle_translator(const CText& text);

    QMenu* contextMenu() const { return m_menu; }

public slots:
    void Slot_UrlChanged(const QUrl& url);

protected:
    bool event(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QMenu* m_menu = nullptr;
    QAction* m_copy = nullptr;
    QAction* m_paste = nullptr;
    QAction* m_cut = nullptr;
    QAction* m_selectAll = nullptr;
    QAction* m_back = nullptr;
    QAction* m_forward = nullptr;
    QAction* m_reload = nullptr;
};
