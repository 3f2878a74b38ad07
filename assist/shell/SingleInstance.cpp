#include "shell/SingleInstance.h"

#include <QDebug>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include "base/StoredFile.h"

namespace {

const char kLockName[] = "/NorixAssist.lock";
const char kSocketName[] = "/NorixAssist.socket";
// The first instance listens right after taking the lock; a start in between retries a while.
const int kConnectAttempts = 50;
const int kConnectRetryMs = 100;
const int kAnswerMs = 5000;

}  // namespace

SingleInstance::SingleInstance(const QString& folder, QObject* parent)
    : QObject(parent),
      m_folder(folder),
      m_socketPath(folder + kSocketName),
      m_lock(folder + kLockName) {}

SingleInstance::~SingleInstance() {
    if (m_server) m_server->close();
}

bool SingleInstance::claim() {
    // An empty folder would put the lock at the root.
    if (m_folder.isEmpty()) {
        qWarning() << "SingleInstance: no private folder for the lock";
        return true;
    }
    const QString lockPath = m_folder + kLockName;
    if (StandsOtherThanAFile(lockPath)) {
        SetAsideAndNote(lockPath, SetAsideFile::Why::NotAFile, {}, &m_setAside);
    }
    // A lock left by an instance that died is taken over.
    if (!m_lock.tryLock(0)) {
        if (m_lock.error() == QLockFile::LockFailedError) return false;
        // No lock can be made here at all: better a second instance than none.
        qWarning() << "SingleInstance: no lock file can be made beside" << m_socketPath
                   << m_lock.error();
        return true;
    }
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // Holding the lock, a socket file found here is a dead instance's.
    QLocalServer::removeServer(m_socketPath);
    if (!m_server->listen(m_socketPath)) {
        qWarning() << "SingleInstance: cannot listen on" << m_socketPath << m_server->errorString();
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::takeRequests);
    return true;
}

QList<SetAsideFile> SingleInstance::TakeSetAsideFiles() {
    QList<SetAsideFile> files;
    files.swap(m_setAside);
    return files;
}

void SingleInstance::takeRequests() {
    while (QLocalSocket* other = m_server->nextPendingConnection()) {
        // Closing the connection tells the other start that the request arrived.
        other->disconnectFromServer();
        other->deleteLater();
        emit forwardRequested();
    }
}

qint64 SingleInstance::holder() const {
    qint64 pid = 0;
    return m_lock.getLockInfo(&pid, nullptr, nullptr) ? pid : 0;
}

bool SingleInstance::askFirstForward() {
    QLocalSocket socket;
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        socket.connectToServer(m_socketPath);
        if (socket.waitForConnected(kConnectRetryMs)) {
            return socket.state() == QLocalSocket::UnconnectedState ||
                   socket.waitForDisconnected(kAnswerMs);
        }
        QThread::msleep(kConnectRetryMs);
    }
    return false;
}
