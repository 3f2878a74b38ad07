// The about box: the product image, the program's version, a button that shows the folder of
// the program's logs in the file browser, and the copyright line.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class CAboutUI : public QDialog {
    Q_OBJECT

public:
    explicit CAboutUI(QWidget* parent = nullptr);

    QLabel* versionLabel() const { return m_version; }
    QPushButton* logButton() const { return m_log; }
    QPushButton* closeButton() const { return m_close; }

public slots:
    void slot_buttonClose();
    // Opens the application data folder, which holds the trace logs, in the file browser.
    void slot_buttonLog();

private:
    QLabel* m_version;
    QPushButton* m_log;
    QPushButton* m_close;
};
