// The program's application object: it turns the system's request to open a file into a
// browser-mode start-up.
#pragma once

#include <QApplication>

class CApplication : public QApplication {
    Q_OBJECT

public:
    CApplication(int& argc, char** argv);

signals:
    void sig_browserStartup(QString path);

protected:
    bool event(QEvent* event) override;
};
