// The settings dialog: the start-at-login and tray choices of the shell settings file. OK
// saves a changed choice; the choices are stored only and change nothing else.
#pragma once

#include <QDialog>

class QCheckBox;
class QPushButton;

class CSetting : public QDialog {
    Q_OBJECT

public:
    explicit CSetting(QWidget* parent = nullptr);

    QCheckBox* autoStartBox() const { return m_autoStart; }
    QCheckBox* trayBox() const { return m_tray; }
    QPushButton* okButton() const { return m_ok; }
    QPushButton* closeButton() const { return m_close; }

public slots:
    void slot_ButtonClose();
    // Writes the settings file when a box differs from the stored choice, then closes.
    void slot_ButtonOK();

private:
    QCheckBox* m_autoStart;
    QCheckBox* m_tray;
    QPushButton* m_ok;
    QPushButton* m_close;
};
