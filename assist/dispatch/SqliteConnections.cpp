/*
 * Gives each thread its own SQLite connection and records it in two places. A thread-local table
 * finds the connection again and has it removed when the thread ends; a registry for each owning
 * object lists what the owner must still remove. The registry's list, under its mutex, decides who
 * removes a connection, so the two ends do not both do it.
 */
#include "dispatch/SqliteConnections.h"

#include "base/StoredFile.h"

#include <QAtomicInteger>
#include <QDebug>
#include <QHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

#include <mutex>

namespace {

// How long a statement waits for a lock held by another connection before it fails as busy.
constexpr int kBusyTimeoutMs = 10000;

QAtomicInteger<quint64> g_nextSerial{1};

}  // namespace

struct SqliteConnections::Registry {
    // Serials count up and are not reused as an address could be, so an entry left by a destroyed
    // object does not match a new one.
    quint64 serial = g_nextSerial.fetchAndAddRelaxed(1);
    std::mutex mutex;
    QStringList names;  // connections not yet removed

    // Removes a connection once, whoever asks first (its thread's end or the owner).
    void Remove(const QString& name) {
        std::unique_lock<std::mutex> locker(mutex);
        if (names.removeOne(name)) QSqlDatabase::removeDatabase(name);
    }
};

namespace {

// The connections the current thread opened, removed when the thread ends.
struct ThreadConnections {
    struct Entry {
        // Weak, so that an entry does not keep the registry alive: once the owner is gone, lock()
        // gives null and the thread's end has nothing to remove.
        std::weak_ptr<SqliteConnections::Registry> registry;
        QString name;
    };
    QHash<quint64, Entry> entries;

    ~ThreadConnections() {
        for (const Entry& entry : entries) {
            if (auto registry = entry.registry.lock()) registry->Remove(entry.name);
        }
    }
};

thread_local ThreadConnections t_connections;
QAtomicInteger<quint64> g_nextThread{1};
thread_local quint64 t_threadSerial = g_nextThread.fetchAndAddRelaxed(1);

}  // namespace

SqliteConnections::SqliteConnections(const QString& baseName, const QString& path)
    : registry_(std::make_shared<Registry>()), baseName_(baseName), path_(path) {}

SqliteConnections::~SqliteConnections() {
    // Connections of threads still running are removed as well, so no thread may be using one or
    // calling ForThisThread by now.
    std::unique_lock<std::mutex> locker(registry_->mutex);
    for (const QString& name : registry_->names) QSqlDatabase::removeDatabase(name);
    registry_->names.clear();
}

QSqlDatabase SqliteConnections::ForThisThread() {
    auto found = t_connections.entries.find(registry_->serial);
    QString name;
    if (found != t_connections.entries.end() && found->registry.lock() == registry_) {
        name = found->name;
    } else {
        // Registry 3 on thread 5 with the base name "tasks" gives "tasks_3_5", which is unique in
        // the process.
        name = QString("%1_%2_%3").arg(baseName_).arg(registry_->serial).arg(t_threadSerial);
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(path_);
        db.setConnectOptions(QString("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
        {
            std::unique_lock<std::mutex> locker(registry_->mutex);
            registry_->names.append(name);
        }
        t_connections.entries.insert(registry_->serial, {registry_, name});
    }
    // The false keeps Qt from opening the connection itself, so the path check below comes before
    // each open.
    QSqlDatabase db = QSqlDatabase::database(name, false);
    if (!db.isOpen()) {
        // The driver would wait on a FIFO in the file's place or follow a link.
        if (!StorePathsInTheWay(path_).isEmpty()) {
            qWarning().noquote() << "local db:" << path_ << "is no file: not opened";
            return db;
        }
        if (!db.open()) {
            qDebug().noquote() << "open local db: " + path_ + " failed" + db.lastError().text();
            return db;
        }
        // Readers on other threads go on while one thread writes.
        QSqlQuery wal(db);
        // A failure here is only logged: the connection is open and is returned with the journal
        // mode it has.
        if (!wal.exec("PRAGMA journal_mode=WAL")) {
            qWarning().noquote() << "journal mode of" << path_ << wal.lastError().text();
        }
    }
    return db;
}
