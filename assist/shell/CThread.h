// The update-check worker: an object on a thread of its own, made at the first check and kept
// for the program's life, on which the update dialog's checks start.
#pragma once

#include <QObject>

#include <atomic>

class CCheckUpdateUI;
class QThread;

class CThread : public QObject {
    Q_OBJECT

public:
    // Makes the thread, moves onto it and starts it.
    CThread();
    ~CThread() override;

    // Starts a check of `dialog` on the worker's thread, in place of one under way.
    void handle_startCheck(CCheckUpdateUI* dialog);
    // Ends the thread, and the check's request under way, and waits for it at most 1 s; false
    // when it has not ended then (its request waits on a name lookup): it is left to end with
    // the process, with the update window it answers to. Safe to call again.
    bool handle_stop();
    QThread* workerThread() const { return m_thread; }

signals:
    void sig_StartCheck();

public slots:
    void slot_Checkupdate();

private:
    QThread* m_thread;
    std::atomic<CCheckUpdateUI*> m_target{nullptr};
    std::atomic<bool> m_leftBehind{false};
};
