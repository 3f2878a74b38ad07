// The program's icon in the system tray, there for the whole run: a click brings the right
// window to the front, and its menu's one entry ends the program.
#pragma once

#include <QSystemTrayIcon>

class QAction;
class QMenu;

class CMiniTray : public QSystemTrayIcon {
    Q_OBJECT

public:
    explicit CMiniTray(QObject* parent);
    ~CMiniTray() override;

    void handle_translator();
    QAction* exitAction() const { return m_exit; }

public slots:
    void slot_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason reason);
    void slot_actExit();

private:
    QMenu* m_menu;
    QAction* m_exit;
};
