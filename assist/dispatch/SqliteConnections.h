// One SQLite connection per thread to one database file. Qt allows a QSqlDatabase only on
// the thread that opened it, so every thread that calls a store gets its own connection,
// opened on its first use with a busy time-out and write-ahead logging; a connection is
// removed when its thread ends or when this object goes, whichever comes first.
#pragma once

#include <QSqlDatabase>
#include <QString>

#include <memory>

class SqliteConnections {
public:
    // baseName starts every connection name; path is the database file.
    SqliteConnections(const QString& baseName, const QString& path);
    ~SqliteConnections();
    SqliteConnections(const SqliteConnections&) = delete;
    SqliteConnections& operator=(const SqliteConnections&) = delete;

    // The calling thread's connection, opened when it is not open yet (a failed open is
    // tried again at the next call), never while something other than a file stands at the
    // path (StorePathsInTheWay). isOpen() tells whether it is usable.
    QSqlDatabase ForThisThread();

    struct Registry;

private:
    std::shared_ptr<Registry> registry_;
    QString baseName_;
    QString path_;
};
