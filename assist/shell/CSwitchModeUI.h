// The question before leaving browser mode: leaving stops the transfers the external browser
// started and returns to the client's own login. The login window shows it over itself.
#pragma once

#include "shell/CTipUI.h"

class CSwitchModeUI : public CTipUI {
    Q_OBJECT

public:
    explicit CSwitchModeUI(QWidget* parent = nullptr);

    QLabel* messageLabel() const { return m_message; }
    QPushButton* okButton() const { return m_ok; }
    QPushButton* cancelButton() const { return m_cancel; }

public slots:
    // Leaves the server and its session, ends browser mode, then closes.
    void slot_ButtonOK();

private:
    QLabel* m_message;
    QPushButton* m_cancel;
    QPushButton* m_ok;
};
