// One NorixAssist per user. The first start holds a lock file in the user's runtime folder and
// listens on a local socket beside it; a later start finds the lock taken, asks the first
// through the socket to bring its window forward, and ends.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include "core/DamagedFile.h"

class QLocalServer;

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // Lock and socket in `folder` (InstanceLockFolder); none when it is empty.
    explicit SingleInstance(const QString& folder, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock and listens; false when another instance holds the lock. Without a
    // folder, or where no lock can be made at all, true without either. Something other than
    // a file in the lock's place (a FIFO, which its check would wait on) is set aside first.
    bool claim();
    // What claim set aside, for the user to be told; handed out once.
    QList<SetAsideFile> TakeSetAsideFiles();
    // Asks the instance holding the lock to come forward; true once it took the request.
    bool askFirstForward();
    // The process holding the lock; 0 when unknown.
    qint64 holder() const;

signals:
    // Another start asked this instance to show its window.
    void forwardRequested();

private:
    void takeRequests();

    QString m_folder;
    QString m_socketPath;
    QLockFile m_lock;
    QLocalServer* m_server = nullptr;
    QList<SetAsideFile> m_setAside;
};
