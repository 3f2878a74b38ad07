// SIGTERM and SIGINT (the desktop session ending, a kill, Ctrl+C) become a Qt signal on the
// thread that made this object, so that they end the program through its exit path instead
// of stopping it where it stands.
#pragma once

#include <QObject>

class QSocketNotifier;

class ExitSignals : public QObject {
    Q_OBJECT

public:
    // Installs the handlers; one object per process.
    explicit ExitSignals(QObject* parent = nullptr);
    // Puts the default handlers back.
    ~ExitSignals() override;

signals:
    void received(int signalNumber);

private:
    void readSignal();

    QSocketNotifier* m_notifier;
};
