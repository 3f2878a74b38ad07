// Process-wide pool of named SQLite connections ("Connection-<n>"): at most seven names exist
// at once (held, being opened, and given back); an open waits up to a second for a name to
// come back, and the file is opened with the pool unlocked.
// Each connection is opened, used, closed and unregistered on one thread (DaoThread), so a name
// goes back to the pool only once nothing uses its connection any more.
#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <mutex>

class ConnectionPool {
public:
    static ConnectionPool& getInstance();
    // Destroys the pool; names still registered with Qt are removed. The next use makes a new
    // pool numbering from 1.
    static void release();

    // A connection to the database file under a free or new name; open, or not open when the
    // file could not be opened, or invalid when no name came free within maxWaitTime.
    static QSqlDatabase openConnection(const QString& dbPath);
    // Unregisters the closed connection (every copy of it must be gone) and gives its name
    // back; a name not handed out (or whose open failed) is only unregistered.
    static void closeConnection(const QString& connectionName);

    // Names handed out and not yet given back, and names given back, in order (for tests).
    static QStringList usedNames();
    static QStringList freeNames();

private:
    // Under `mutex`: the pool, made when there is none.
    static ConnectionPool& InstanceLocked();
    ConnectionPool() = default;
    ~ConnectionPool();
    QString FreshName() const;

    QStringList usedConnectionNames;
    QStringList freeConnectionNames;
    QStringList openingConnectionNames;  // taken, and being opened with the pool unlocked
    const QString databaseType = "QSQLITE";
    const int maxWaitTime = 1000;
    const int waitInterval = 200;
    const int maxConnectionCount = 7;

    static ConnectionPool* instance;
    static std::mutex mutex;
    static std::condition_variable waitConnection;
};
