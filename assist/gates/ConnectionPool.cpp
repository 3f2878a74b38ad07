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
    ConnectionPool& pool = getInstance();
    std::unique_lock<std::mutex> lock(mutex);
    auto total = [&pool] {
        return pool.usedConnectionNames.size() + pool.freeConnectionNames.size();
    };
    for (int waited = 0; waited < pool.maxWaitTime && pool.freeConnectionNames.isEmpty() &&
                         total() == pool.maxConnectionCount;
         waited += pool.waitInterval) {
        waitConnection.wait_for(lock, std::chrono::milliseconds(pool.waitInterval));
    }
    QString name;
    if (!pool.freeConnectionNames.isEmpty()) {
        name = pool.freeConnectionNames.takeFirst();
    } else if (total() >= pool.maxConnectionCount) {
        qDebug() << "Cannot create more connections.";
        return QSqlDatabase();
    } else {
        name = pool.FreshName();
    }
    QSqlDatabase db = pool.createConnection(name, dbPath);
    if (db.isOpen()) {
        pool.usedConnectionNames.append(name);
    }
    return db;
}

QSqlDatabase ConnectionPool::createConnection(const QString& connectionName,
                                              const QString& dbPath) {
    const bool reused = QSqlDatabase::contains(connectionName);
    if (reused) {
        QSqlDatabase::removeDatabase(connectionName);
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(databaseType, connectionName);
    db.setDatabaseName(dbPath);
    // The driver would wait on a FIFO in the file's place or follow a link.
    if (StorePathsInTheWay(dbPath).isEmpty() && db.open()) {
        return db;
    }
    qDebug() << "Open datatabase error:" << db.lastError().text();
    if (reused) {
        return db;
    }
    // Nobody holds a failed fresh name; unregistering it keeps the name free for the next open.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName);
    return QSqlDatabase();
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
