// The frameless 310 by 170 notice that the device-code, mode-switch and update-check dialogs
// are built on: a warning icon, the title "Tips" and the close button.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class CTipUI : public QDialog {
    Q_OBJECT

public:
    explicit CTipUI(QWidget* parent = nullptr);

    QLabel* titleLabel() const { return m_title; }
    QPushButton* closeButton() const { return m_close; }

public slots:
    void slot_buttonClose();

private:
    QLabel* m_title;
    QPushButton* m_close;
};
