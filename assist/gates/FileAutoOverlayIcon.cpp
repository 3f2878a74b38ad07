/*
 * Sends icon requests to a companion process from a worker thread, one at a time and in queue
 * order. RequestOverlay() appends a request and releases the semaphore; run() wakes, copies the
 * front request, sends it and removes it only once it is settled, so one that got no answer is
 * still at the front for the retry. Transport, counter and companion id sit in one process-wide
 * object behind a non-recursive mutex, which the static methods take themselves and so must not be
 * called with it held. The queue, the accepted paths and the running flag each have their own
 * mutex.
 */
#include "gates/FileAutoOverlayIcon.h"

#include "base/Clock.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <signal.h>

namespace {

// The remote end, its message counter and the companion we started: one per process.
struct Messaging {
    QMutex mutex;  // one request at a time, from whichever thread
    std::unique_ptr<IconTransport> transport = std::make_unique<NullIconTransport>();
    int counter = 0;
    QString program;
    QStringList arguments;
    // Tells a program set to an empty string from none set; only the latter falls back to
    // DefaultProgram().
    bool programSet = false;
    qint64 companionPid = 0;
};

Messaging& State() {
    static Messaging state;
    return state;
}

QString DefaultProgram() {
    QString folder = QCoreApplication::applicationDirPath();
    if (!folder.endsWith('/')) {
        folder += '/';
    }
    return folder + "NRXFinder.app/Contents/MacOS/NRXFinder";
}

// Under the messaging lock: one message, without resending.
int SendOnce(Messaging& state, const QString& path, int type) {
    IconTransport& transport = *state.transport;
    if (!transport.IsValid() && !transport.Open()) {
        return -1;
    }
    QJsonObject request;
    // The JSON carries the counter before the increment, the transport call the value after it:
    // the first request has msgID 0 and is sent as 1.
    request.insert("msgID", state.counter);
    request.insert("path", path.isEmpty() ? QString("  ") : path);
    request.insert("type", type);
    const qint32 msgId = ++state.counter;
    QByteArray reply;
    if (!transport.SendRequest(msgId, QJsonDocument(request).toJson(QJsonDocument::Compact),
                               FileAutoOverlayIcon::kReplyTimeoutMs, &reply)) {
        transport.Invalidate();
        return -1;
    }
    if (reply.isEmpty()) {
        // Neither 0 nor -1, so run() drops the request without a retry and without recording the
        // path as accepted.
        return 1;
    }
    return std::atoi(reply.constData());
}

}  // namespace

FileAutoOverlayIcon::FileAutoOverlayIcon(QObject* parent) : QThread(parent) {
    // Set before the thread starts, so a messenger deleted at once still stops.
    m_bRunning = true;
    start();
}

// The thread must be gone before the companion is stopped, since a retry still running in it could
// start the companion again.
FileAutoOverlayIcon::~FileAutoOverlayIcon() {
    StopThread();
    wait();
    StopOverlayIconProcess();
}

void FileAutoOverlayIcon::SetTransport(std::unique_ptr<IconTransport> transport) {
    Messaging& state = State();
    QMutexLocker lock(&state.mutex);
    state.transport = transport ? std::move(transport) : std::make_unique<NullIconTransport>();
}

void FileAutoOverlayIcon::SetCompanionProgram(const QString& program,
                                              const QStringList& arguments) {
    Messaging& state = State();
    QMutexLocker lock(&state.mutex);
    state.program = program;
    state.arguments = arguments;
    state.programSet = true;
}

// Holds the lock over every try, so other senders and SetTransport() wait. A companion that keeps
// answering -2 gets four sends, the first and three resends, and -2 is returned.
int FileAutoOverlayIcon::SendMessage(const QString& path, int type) {
    Messaging& state = State();
    QMutexLocker lock(&state.mutex);
    int answer = SendOnce(state, path, type);
    for (int resent = 0; answer == -2 && resent < kMaxInvalidResends; ++resent) {
        qDebug() << "OVERLAYE_INVALID_PARAM";
        answer = SendOnce(state, path, type);
    }
    return answer;
}

// Stopping comes before the lock because StopOverlayIconProcess() takes the same mutex.
void FileAutoOverlayIcon::StartOverlayIconProcess() {
    StopOverlayIconProcess();
    Messaging& state = State();
    QMutexLocker lock(&state.mutex);
    if (!state.transport->HasCompanion()) {
        return;
    }
    const QString program = state.programSet ? state.program : DefaultProgram();
    qint64 pid = 0;
    // An argument vector, never a shell; the companion outlives nothing but its stop.
    if (QProcess::startDetached(program, state.arguments, QString(), &pid)) {
        state.companionPid = pid;
    }
}

void FileAutoOverlayIcon::StopOverlayIconProcess() {
    SendMessage(QString(), kQuit);
    Messaging& state = State();
    QMutexLocker lock(&state.mutex);
    // A companion that did not take the quit request is ended by its id.
    if (state.companionPid > 0) {
        ::kill(pid_t(state.companionPid), SIGTERM);
        // Cleared so that a later stop does not signal an id the system may have given to another
        // process.
        state.companionPid = 0;
    }
}

void FileAutoOverlayIcon::RequestOverlay(int type, const QString& path) {
    QMutexLocker lock(&m_queueMutex);
    m_liveMsgs.append(HMsg{type, path});
    m_semaphore.release();
}

bool FileAutoOverlayIcon::DirectoryIsSuccess(const QList<QFileInfo>& entries) {
    QMutexLocker lock(&m_successMutex);
    for (const QFileInfo& entry : entries) {
        if (!m_successPaths.contains(entry.absoluteFilePath())) {
            return false;
        }
    }
    return true;
}

// The thread may be in either of two waits: wakeAll() ends a retry pause, the extra release() ends
// the wait for a request.
void FileAutoOverlayIcon::StopThread() {
    QMutexLocker lock(&m_runningMutex);
    if (m_bRunning) {
        m_bRunning = false;
        m_stopped.wakeAll();
        m_semaphore.release();
    }
}

int FileAutoOverlayIcon::RemoveFrontLiveMsg() {
    QMutexLocker lock(&m_queueMutex);
    if (m_liveMsgs.isEmpty()) {
        return -1;
    }
    m_liveMsgs.removeFirst();
    return 0;
}

void FileAutoOverlayIcon::ClearLiveMsg() {
    QMutexLocker lock(&m_queueMutex);
    m_liveMsgs.clear();
}

void FileAutoOverlayIcon::run() {
    m_semaphore.acquire();
    for (;;) {
        {
            QMutexLocker lock(&m_runningMutex);
            if (!m_bRunning) {
                break;
            }
        }
        bool queued = false;
        HMsg msg;
        {
            QMutexLocker lock(&m_queueMutex);
            if (!m_liveMsgs.isEmpty()) {
                // Copied, so that RequestOverlay() is not blocked while the companion's answer is
                // awaited.
                msg = m_liveMsgs.first();
                queued = true;
            }
        }
        if (queued) {
            qDebug() << "[FileAutoOverlayIcon] SendMessage:" << msg.type << msg.path;
            const int answer = SendMessage(msg.path, msg.type);
            qDebug() << "[FileAutoOverlayIcon] answer:" << answer;
            bool hasCompanion = false;
            {
                QMutexLocker lock(&State().mutex);
                hasCompanion = State().transport->HasCompanion();
            }
            if (answer == -1 && hasCompanion) {
                // Tried again after a (re)start of the companion and a pause.
                StartOverlayIconProcess();
                // The request stays queued but its permit is spent; without this one the retry
                // would wait for some later request.
                m_semaphore.release();
                QMutexLocker lock(&m_runningMutex);
                // Checked under the mutex StopThread() uses, so a stop that came during the
                // restart skips the pause.
                if (m_bRunning) {
                    m_stopped.wait(&m_runningMutex,
                                   nrx::currentClock().timerIntervalMs(kRetryPauseMs));
                }
            } else {
                // Without a companion the request is dropped: nothing waits for one.
                if (answer == 0 && msg.type == kSuccess) {
                    {
                        QMutexLocker lock(&m_successMutex);
                        m_successPaths.append(msg.path);
                    }
                    // Emitted after the path is recorded and the lock released, so a directly
                    // connected slot can call DirectoryIsSuccess() without deadlock.
                    emit reqOverlayParentSuccessIcon(msg.path);
                }
                RemoveFrontLiveMsg();
            }
        }
        m_semaphore.acquire();
    }
    ClearLiveMsg();
}
