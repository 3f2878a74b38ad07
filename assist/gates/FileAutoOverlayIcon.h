// The icon messenger: a thread with a queue of icon requests for the file manager's
// companion, sent one at a time, each waiting for its answer. It starts the companion when none
// answers, asks it to quit when the messenger ends, and remembers the paths the companion
// accepted as uploaded so a folder can get the uploaded icon once all its entries have it.
#pragma once

#include "gates/IconTransport.h"

#include <QFileInfo>
#include <QList>
#include <QMutex>
#include <QSemaphore>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

#include <memory>

struct HMsg {
    int type = 0;
    QString path;
};

class FileAutoOverlayIcon : public QThread {
    Q_OBJECT

public:
    enum Type {
        kRegister = 1,
        kUnRegister = 3,
        kWaiting = 16,
        kSending = 48,
        kSuccess = 80,
        kStop = 112,
        kQuit = 256,
    };
    static constexpr int kReplyTimeoutMs = 100000;
    static constexpr int kRetryPauseMs = 3000;  // after (re)starting the companion; process clock
    // A request the companion calls invalid (-2) is sent again at most this often.
    static constexpr int kMaxInvalidResends = 3;

    explicit FileAutoOverlayIcon(QObject* parent = nullptr);
    // Ends the thread after the request being sent (queued ones are dropped), then asks the
    // companion to quit.
    ~FileAutoOverlayIcon() override;

    // Asks the thread to end after the request being sent, without waiting (QThread::wait
    // does, with a limit).
    void RequestStop() { StopThread(); }

    void RequestOverlay(int type, const QString& path);
    void RegisterPath(const QString& path) { RequestOverlay(kRegister, path); }
    void UnRegisterPath(const QString& path) { RequestOverlay(kUnRegister, path); }
    void OverlayFileWaitingIcon(const QString& path) { RequestOverlay(kWaiting, path); }
    void OverlayFileSendingIcon(const QString& path) { RequestOverlay(kSending, path); }
    void OverlayFileSuccessIcon(const QString& path) { RequestOverlay(kSuccess, path); }
    void OverlayFileStopIcon(const QString& path) { RequestOverlay(kStop, path); }

    // True when every entry's absolute path was accepted as uploaded (also for no entries).
    bool DirectoryIsSuccess(const QList<QFileInfo>& entries);

    // Process-wide messaging, shared by every messenger and kept across sessions.
    // One request; the companion's answer, -1 when none answered.
    static int SendMessage(const QString& path, int type);
    static void StartOverlayIconProcess();
    static void StopOverlayIconProcess();
    // The channel (a null transport until one is set) and the companion's program with its
    // arguments (by default NRXFinder inside the application bundle).
    static void SetTransport(std::unique_ptr<IconTransport> transport);
    static void SetCompanionProgram(const QString& program, const QStringList& arguments);

signals:
    void reqOverlayParentSuccessIcon(QString path);

protected:
    void run() override;

private:
    void StopThread();
    int RemoveFrontLiveMsg();
    void ClearLiveMsg();

    bool m_bRunning = false;
    QMutex m_runningMutex;
    QWaitCondition m_stopped;  // cuts the retry pause short
    QList<HMsg> m_liveMsgs;
    QMutex m_queueMutex;
    QSemaphore m_semaphore{0};
    QStringList m_successPaths;
    QMutex m_successMutex;
};
