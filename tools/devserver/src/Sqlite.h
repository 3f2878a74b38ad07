// A thin layer over SQLite: one connection, prepared statements with bound parameters
// only, and a transaction guard. Failures throw DbError; the caller turns it into an
// answer.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace devserver {

class DbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Owns one connection. Not thread-safe by itself: callers serialise on their own lock.
class Database {
public:
    // Opens (creating when missing) the file at `path`. Throws DbError.
    explicit Database(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs SQL text that carries no outside input (schema, fixed statements).
    void Exec(const char* sql);
    int64_t LastInsertId() const;
    int Changes() const;
    sqlite3* Handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// One prepared statement; parameters are 1-based as in SQLite.
class Statement {
public:
    Statement(const Database& db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int index, int64_t value);
    Statement& Bind(int index, const std::string& value);
    // True while a row is available; false when done. Throws DbError on failure.
    bool Step();
    // Runs a statement that yields no rows.
    void Run();
    void Reset();

    int64_t Int(int column) const;
    std::string Text(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// Begins at construction; rolls back at destruction unless Commit() was called.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    void Commit();

private:
    Database& db_;
    bool done_ = false;
};

}  // namespace devserver
