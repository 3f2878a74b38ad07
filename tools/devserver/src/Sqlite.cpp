/*
 * Ties SQLite connections, statements and transactions to object lifetimes and turns error codes
 * into DbError. Statements and transactions borrow the Database's connection and must end before
 * it does. Parameters are bound before the first Step, columns are read while Step answers true,
 * and Reset comes before a statement is bound again.
 */
#include "Sqlite.h"

namespace devserver {

namespace {

[[noreturn]] void Fail(sqlite3* db, const char* what) {
    throw DbError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no connection"));
}

}  // namespace

Database::Database(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails. The message is copied before the
        // close that frees it, and the close happens here because a throwing constructor gets no
        // destructor call.
        std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw DbError("cannot open " + path + ": " + reason);
    }
}

Database::~Database() {
    sqlite3_close(db_);
}

void Database::Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string reason = message ? message : "unknown";
        sqlite3_free(message);
        throw DbError("sql failed: " + reason);
    }
}

int64_t Database::LastInsertId() const {
    return sqlite3_last_insert_rowid(db_);
}

int Database::Changes() const {
    return sqlite3_changes(db_);
}

Statement::Statement(const Database& db, const char* sql) : db_(db.Handle()) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) Fail(db_, "prepare");
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement& Statement::Bind(int index, int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) Fail(db_, "bind");
    return *this;
}

Statement& Statement::Bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so `value` may be a temporary.
    if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        Fail(db_, "bind");
    }
    return *this;
}

bool Statement::Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail(db_, "step");
}

void Statement::Run() {
    while (Step()) {
    }
}

void Statement::Reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps the old bindings, so they are cleared separately.
    sqlite3_clear_bindings(stmt_);
}

int64_t Statement::Int(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string Statement::Text(int column) const {
    // The text is fetched before its length, since fetching may convert the value and change its
    // byte count. NULL becomes an empty string.
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    int length = sqlite3_column_bytes(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text), length) : std::string();
}

Transaction::Transaction(Database& db) : db_(db) {
    // Takes the write lock now instead of at the first write.
    db_.Exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (!done_) {
        try {
            db_.Exec("ROLLBACK");
        } catch (const DbError&) {
            // Nothing left to undo when the connection already rolled back.
        }
    }
}

void Transaction::Commit() {
    db_.Exec("COMMIT");
    // Set only after COMMIT succeeds; if it throws, the destructor rolls back.
    done_ = true;
}

}  // namespace devserver
