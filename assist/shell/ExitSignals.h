// SIGTERM, SIGINT and SIGHUP (the desktop session ending, a kill, Ctrl+C, the terminal
// closing) become a Qt signal, so that they end the program through its exit path instead of
// stopping it where it stands. Before the event loop runs nothing would read them, and the
// start-up has nothing to save: from main's first line until then they end the process at
// once.
//
// Threads: the signal is emitted on a reader thread of this object's own, as soon as the
// process receives it, also while the GUI thread is busy (a window's first paint); a
// connection without a type queues it to the receiver's thread, a direct one runs there.
#pragma once

#include <QObject>

#include <thread>

class ExitSignals : public QObject {
    Q_OBJECT

public:
    // From now on until an object's event loop runs, the signals end the process at once
    // with status 0.
    static void EndProcessUntilLoopRuns();
    // Installs the handlers, which hand the signals to this object once its thread's event
    // loop runs; one object per process. Call on the GUI thread.
    explicit ExitSignals(QObject* parent = nullptr);
    // Puts the default handlers back and ends the reader thread.
    ~ExitSignals() override;
    // Once the exit path has run, the signals are ignored for the rest of the process: a
    // second one (a session manager's SIGHUP after its SIGTERM) must not cut the end short.
    static void IgnoreFromNow();

signals:
    void received(int signalNumber);

private:
    // The reader thread's loop: one emission a signal, until the pair's writing end closes.
    void readSignals();

    std::thread m_reader;
};
