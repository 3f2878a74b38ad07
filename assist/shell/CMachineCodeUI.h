// The device-code dialog: shows this machine's identity, as the core reports it, and copies it
// to the clipboard.
#pragma once

#include "shell/CTipUI.h"

class CMachineCodeUI : public CTipUI {
    Q_OBJECT

public:
    explicit CMachineCodeUI(QWidget* parent = nullptr);

    QLabel* promptLabel() const { return m_prompt; }
    QLabel* codeLabel() const { return m_code; }
    QPushButton* copyButton() const { return m_copy; }

public slots:
    // Copies the code, then closes.
    void Slot_ButtonOK();
    // Puts the shown code on the clipboard (not the selection).
    void slot_ActCopy();

private:
    QLabel* m_prompt;
    QLabel* m_code;
    QPushButton* m_copy;
};
