// SIGTERM, SIGINT and SIGHUP (the desktop session ending, a kill, Ctrl+C, the terminal
// closing) become a Qt signal on the thread that made this object, so that they end the
// program through its exit path instead of stopping it where it stands.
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
    // Once the exit path has run, the signals are ignored for the rest of the process: a
    // second one (a session manager's SIGHUP after its SIGTERM) must not cut the end short.
    static void IgnoreFromNow();

signals:
    void received(int signalNumber);

private:
    void readSignal();

    QSocketNotifier* m_notifier;
};
