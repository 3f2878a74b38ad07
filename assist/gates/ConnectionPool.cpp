#include "gates/ConnectionPool.h"

#include "base/StoredFile.h"
#include "gates/DetachedCopy.h"

#include <QDebug>
#include <QSqlError>

#include <chrono>

ConnectionPool* ConnectionPool::instance = nullptr;
std::mutex ConnectionPool::mutex;
std::condition_variable ConnectionPool::waitConnection;

ConnectionPool& ConnectionPool::getInstance() {
    std::lock_guard<std::mutex> lock(mutex);
    return InstanceLocked();
}

ConnectionPool& ConnectionPool::InstanceLocked() {
    if (instance == nullptr) {
        instance = new ConnectionPool;
    }
    return *instance;
}

void ConnectionPool::release() {
    std::lock_guard<std::mutex> lock(mutex);
    delete instance;
    instance = nullptr;
}

ConnectionPool::~ConnectionPool() {
    for (const QString& name : usedConnectionNames + freeConnectionNames) {
        if (QSqlDatabase::contains(name)) {
            QSqlDatabase::removeDatabase(name);
        }
    }
}

QString ConnectionPool::FreshName() const {
    // The lowest number no list holds and Qt has not registered: a name whose open failed is
    // in neither list while its owner may still hold the registration.
    for (int n = 1;; ++n) {
        const QString name = QString("Connection-%1").arg(n);
        if (!usedConnectionNames.contains(name) && !freeConnectionNames.contains(name) &&
            !QSqlDatabase::contains(name)) {
            return name;
        }
    }
}

QSqlDatabase ConnectionPool::openConnection(const QString& dbPath) {
    QString name;
    bool reused = false;
    QSqlDatabase db;
    {
        std::unique_lock<std::mutex> lock(mutex);
        ConnectionPool* pool = &InstanceLocked();
        auto total = [&pool] {
            return pool->usedConnectionNames.size() + pool->freeConnectionNames.size() +
                   pool->openingConnectionNames.size();
        };
        for (int waited = 0; waited < pool->maxWaitTime && pool->freeConnectionNames.isEmpty() &&
                             total() == pool->maxConnectionCount;
             waited += pool->waitInterval) {
            waitConnection.wait_for(lock, std::chrono::milliseconds(pool->waitInterval));
            pool = &InstanceLocked();
        }
        if (!pool->freeConnectionNames.isEmpty()) {
            name = pool->freeConnectionNames.takeFirst();
        } else if (total() >= pool->maxConnectionCount) {
            qDebug() << "Cannot create more connections.";
            return QSqlDatabase();
        } else {
            name = pool->FreshName();
        }
        pool->openingConnectionNames.append(name);
        // Qt's registry is changed only under the pool's lock.
        reused = QSqlDatabase::contains(name);
        if (reused) {
            QSqlDatabase::removeDatabase(name);
        }
        db = QSqlDatabase::addDatabase(pool->databaseType, name);
        db.setDatabaseName(dbPath);
    }
    // Opened with the pool unlocked: the file's disk may keep this thread waiting, and every
    // other gate's database must not wait with it. The driver would wait on a FIFO in the
    // file's place or follow a link.
    const bool opened = StorePathsInTheWay(dbPath).isEmpty() && db.open();
    if (!opened) {
        qDebug() << "Open datatabase error:" << dbPath << db.lastError().text();
    }
    std::lock_guard<std::mutex> lock(mutex);
    ConnectionPool& pool = InstanceLocked();
    pool.openingConnectionNames.removeOne(name);
    if (opened) {
        pool.usedConnectionNames.append(name);
    } else if (!reused) {
        // Nobody holds a failed fresh name; unregistering it keeps the name free for the next
        // open.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
    return db;
}

void ConnectionPool::closeConnection(const QString& connectionName) {
    ConnectionPool& pool = getInstance();
    std::lock_guard<std::mutex> lock(mutex);
    // Qt's registry is changed only under the pool's lock, and the name is free only once its
    // registration is gone.
    if (QSqlDatabase::contains(connectionName)) {
        QSqlDatabase::removeDatabase(connectionName);
    }
    if (pool.usedConnectionNames.removeOne(connectionName)) {
        pool.freeConnectionNames.append(connectionName);
        waitConnection.notify_one();
    }
}

QStringList ConnectionPool::usedNames() {
    ConnectionPool& pool = getInstance();
    std::lock_guard<std::mutex> lock(mutex);
    return DetachedCopy(pool.usedConnectionNames);
}

QStringList ConnectionPool::freeNames() {
    ConnectionPool& pool = getInstance();
    std::lock_guard<std::mutex> lock(mutex);
    return DetachedCopy(pool.freeConnectionNames);
}
