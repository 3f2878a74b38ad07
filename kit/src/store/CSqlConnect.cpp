/*
 * Keeps the transfer records in an SQLite file. Each read builds a statement of text and bound
 * values, runs it through Query and lets StoreRows turn the rows into records; commands without a
 * result go through ExecCmdSql. Both follow the same path of Prepare, step and Release, and share
 * the cached statements and lastError_. Nothing here locks these, so calls on one connection must
 * not overlap. When the file could not be opened db_ stays null, and later queries and commands
 * return false.
 */
#include "store/CSqlConnect.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "CDataStruct.h"
#include "base/KitLog.h"
#include "store/StoreRows.h"

namespace Norix {
namespace {

// The desktop program reads the same file; wait for its locks instead of failing at once.
constexpr int kBusyTimeoutMs = 5000;
// 1200 ids go out as 500, 500 and 200. Such statements exceed kMostCachedValues and are not kept.
constexpr size_t kIdsPerQuery = 500;
// Statements with more values than this (the id lists of other lengths) are prepared for
// their one run only, so the cache holds the few texts every file uses.
constexpr size_t kMostCachedValues = 32;

// "select <what> from <table of direction> where <column>=?" with its one value; the
// empty statement for a direction without tables.
SqlStatement Select(const char* what, const char* table, const char* column, SqlValue value) {
    // SQLite prepares empty text successfully into no statement, so a wrong direction reads as "no
    // rows" with a true result, not as an error.
    if (!table) return {};
    std::string text = std::string("select ") + what + " from " + table;
    if (!column) return {text, {}};
    // Names cannot be bound as parameters, so table and column are joined into the text and must
    // be the program's own constants; the value is always bound.
    return {text + " where " + column + "=?", {std::move(value)}};
}

}  // namespace

// The three identity arrays list the same five parts in the same order, so one index means the
// same part in each.
const char* const kSourceIdentityColumns[5] = {"SourceDevice", "SourceInode", "SourceSize",
                                               "SourceMTimeNs", "SourceCTimeNs"};
const char* const kPartialIdentityColumns[5] = {"PartialDevice", "PartialInode", "PartialSize",
                                                "PartialMTimeNs", "PartialCTimeNs"};

const char* const kJournalIdentityColumns[5] = {"JournalDevice", "JournalInode", "JournalSize",
                                                "JournalMTimeNs", "JournalCTimeNs"};

const char* const kSegmentDigestColumn = "SegDigest";
const char* const kSegmentPiecesColumn = "SegPieces";

// Pieces become numbers separated by spaces, three to a piece: {0, 100, 7} and {100, 50, 9} give
// "0 100 7 100 50 9". No pieces give an empty text.
std::string PiecesText(const std::vector<SegmentPiece>& pieces) {
    std::string text;
    for (const SegmentPiece& piece : pieces) {
        for (const uint64_t value : {piece.offset, piece.length, uint64_t{piece.crc}})
            text += (text.empty() ? "" : " ") + std::to_string(value);
    }
    return text;
}

// All or nothing: text that does not hold whole pieces gives an empty list, which looks the same
// as the list of an empty text.
std::vector<SegmentPiece> ParsePieces(const std::string& text) {
    std::vector<uint64_t> values;
    std::istringstream in(text);
    for (uint64_t value; in >> value;) values.push_back(value);
    // Reading ends at the end of the text or at something that is no number; only the first sets
    // eof. "0 100 7 100" is refused as well, since four values are not a multiple of three.
    if (!in.eof() || values.size() % 3 != 0) return {};
    std::vector<SegmentPiece> pieces;
    for (size_t i = 0; i < values.size(); i += 3) {
        // Checked before the cast, which would cut 4294967296 down to 0 and yield a wrong
        // checksum.
        if (values[i + 2] > UINT32_MAX) return {};
        pieces.push_back({values[i], values[i + 1], static_cast<uint32_t>(values[i + 2])});
    }
    return pieces;
}

// Returns a reference to the whole array, so the callers keep its length of five. Every direction
// but upload gets the partial-file columns.
const char* const (&IdentityColumns(int direction))[5] {
    return direction == NRX_UPLOAD ? kSourceIdentityColumns : kPartialIdentityColumns;
}

// Null for an unknown direction, here and in the two functions below; the statement builders turn
// it into a statement without rows.
const char* FileTableName(int direction) {
    return direction == NRX_UPLOAD     ? "file_upload"
           : direction == NRX_DOWNLOAD ? "file_download"
                                       : nullptr;
}

const char* SegmentTableName(int direction) {
    return direction == NRX_UPLOAD     ? "segment_upload"
           : direction == NRX_DOWNLOAD ? "segment_download"
                                       : nullptr;
}

const char* PathTableName(int direction) {
    return direction == NRX_UPLOAD     ? "path_upload"
           : direction == NRX_DOWNLOAD ? "path_download"
                                       : nullptr;
}

CSqlConnect::CSqlConnect(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        NRXLOG_ERROR("open db: %s failed", path.c_str());
        // SQLite usually hands back a handle even when opening fails, and it has to be closed. The
        // null db_ then marks the connection as unusable.
        sqlite3_close(db_);
        db_ = nullptr;
        return;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

CSqlConnect::~CSqlConnect() {
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    for (auto& entry : prepared_) sqlite3_finalize(entry.second);
    if (db_) sqlite3_close(db_);
}

// True when the database file was renamed or deleted since it was opened. False also covers a
// missing connection and a question SQLite could not answer.
bool CSqlConnect::FileMoved() {
    int moved = 0;
    return db_ && sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
           moved != 0;
}

bool CSqlConnect::UseWriteAheadLog() {
    if (!db_) return false;
    bool wal = false;
    Query({"pragma journal_mode=wal", {}}, [&wal](sqlite3_stmt* row) {
        const unsigned char* mode = sqlite3_column_text(row, 0);
        wal = mode && std::strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
        return 0;
    });
    // With a write-ahead log, "normal" does not sync at each commit: a power cut may lose the
    // latest commits but does not damage the database.
    writeAheadLog_ = wal && ExecCmdSql("pragma synchronous=normal");
    return writeAheadLog_;
}

// Does nothing unless UseWriteAheadLog succeeded, so other journal modes keep their own setting.
// True makes every commit wait for the disk, until a call with false.
void CSqlConnect::SyncCommits(bool synced) {
    if (writeAheadLog_)
        ExecCmdSql(synced ? "pragma synchronous=full" : "pragma synchronous=normal");
}

void CSqlConnect::KeepError() {
    lastError_ = db_ ? sqlite3_errmsg(db_) : "no database";
}

// Texts are bound without copying, so the SqlStatement must stay alive and unchanged until
// Release. A failed bind returns the statement together with an error in *rc, so callers release
// it in every case.
sqlite3_stmt* CSqlConnect::Prepare(const SqlStatement& statement, int* rc) {
    sqlite3_stmt* stmt = nullptr;
    const bool cacheable = statement.values.size() <= kMostCachedValues;
    auto cached = cacheable ? prepared_.find(statement.text) : prepared_.end();
    if (cached != prepared_.end()) {
        stmt = cached->second;
        *rc = SQLITE_OK;
    } else {
        *rc = sqlite3_prepare_v3(db_, statement.text.c_str(), -1,
                                 cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
        // Null with SQLITE_OK is the empty statement; both runners treat it as done.
        if (*rc != SQLITE_OK || !stmt) return stmt;
        if (cacheable) prepared_.emplace(statement.text, stmt);
    }
    for (size_t i = 0; i < statement.values.size() && *rc == SQLITE_OK; ++i) {
        // SQLite counts parameters from 1.
        const int index = static_cast<int>(i) + 1;
        if (const auto* text = std::get_if<std::string>(&statement.values[i])) {
            *rc = sqlite3_bind_text64(stmt, index, text->data(), text->size(), SQLITE_STATIC,
                                      SQLITE_UTF8);
        } else {
            *rc = sqlite3_bind_int64(stmt, index, std::get<int64_t>(statement.values[i]));
        }
    }
    return stmt;
}

void CSqlConnect::Release(sqlite3_stmt* stmt) {
    if (!stmt) return;
    // The cache is keyed by statement text, and sqlite3_sql gives back the text the statement was
    // prepared from. One that is not the cached entry for its text served a single run and is
    // finalized.
    auto cached = prepared_.find(sqlite3_sql(stmt));
    if (cached == prepared_.end() || cached->second != stmt) {
        sqlite3_finalize(stmt);
        return;
    }
    // Ready for its next run, holding none of this run's values.
    sqlite3_reset(stmt);
    // A reset alone keeps the bindings, which would go on pointing into the caller's strings after
    // those are gone.
    sqlite3_clear_bindings(stmt);
}

bool CSqlConnect::ExecCmdSql(const SqlStatement& statement) {
    if (!db_) return false;
    int rc;
    sqlite3_stmt* stmt = Prepare(statement, &rc);
    if (rc == SQLITE_OK && stmt) {
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    // Taken before Release, because later calls on the connection can replace SQLite's message.
    if (rc != SQLITE_OK) KeepError();
    Release(stmt);
    if (rc == SQLITE_OK) return true;
    NRXLOG_ERROR("exec: %s failed, err: %s", statement.text.c_str(), lastError_.c_str());
    return false;
}

bool CSqlConnect::ExecBatchOperation(const std::vector<SqlStatement>& statements) {
    if (!db_) return false;
    // SQLite does not nest transactions, so a batch started inside an open one fails here with
    // nothing run.
    if (!ExecCmdSql("begin transaction")) return false;
    for (const SqlStatement& statement : statements) {
        if (!ExecCmdSql(statement)) {
            std::string failure = lastError_;
            // The rollback undoes the statements that had succeeded. lastError_ then names the
            // statement that failed, unless the rollback fails too: in that case the rollback's
            // error stays.
            if (ExecCmdSql("rollback transaction")) lastError_ = failure;
            return false;
        }
    }
    return ExecCmdSql("commit transaction");
}

// The reader gets each row and returns 0 to go on. On false, rows read earlier have already
// reached the caller's list or record, which the caller must clean up. A reader must not run the
// same statement text on this connection, since it would get the cached statement that is still
// being stepped.
template <typename Reader>
bool CSqlConnect::Query(const SqlStatement& statement, Reader reader) {
    if (!db_) return false;
    int rc;
    sqlite3_stmt* stmt = Prepare(statement, &rc);
    bool ok = rc == SQLITE_OK;
    while (ok && stmt && (rc = sqlite3_step(stmt)) != SQLITE_DONE) {
        if (rc != SQLITE_ROW) {
            ok = false;
        } else if (reader(stmt) != 0) {
            ok = false;
            // Marks a stop asked for by the reader, for which SQLite itself has no error message.
            rc = SQLITE_ABORT;
        }
    }
    if (!ok) {
        if (rc == SQLITE_ABORT) {
            lastError_ = "query aborted";
        } else {
            KeepError();
        }
    }
    Release(stmt);
    return ok;
}

bool CSqlConnect::Count(const SqlStatement& statement, bool* exists) {
    // *exists is written only when the query succeeds, so callers must look at the result first.
    if (!exists) return false;
    int count = 0;
    if (!Query(statement,
               [&count](sqlite3_stmt* row) { return StoreRows::CallBackItemCount(&count, row); }))
        return false;
    *exists = count > 0;
    return true;
}

// The overloads append to the list, and an empty result is a success.
bool CSqlConnect::GetFileInfos(int direction, NRXFileList* list) {
    if (!list) return false;
    return Query(Select("*", FileTableName(direction), nullptr, {}),
                 [list](sqlite3_stmt* row) { return StoreRows::CallBackFileInfos(list, row); });
}

bool CSqlConnect::GetFileInfos(int direction, const std::string& pkgId, NRXFileList* list) {
    if (!list) return false;
    return Query(Select("*", FileTableName(direction), "Pkg_ID", pkgId),
                 [list](sqlite3_stmt* row) { return StoreRows::CallBackFileInfos(list, row); });
}

bool CSqlConnect::GetFileInfos(int direction, const std::vector<std::string>& fileIds,
                               NRXFileList* list) {
    if (!list) return false;
    const char* table = FileTableName(direction);
    // SQLite bounds the parameters of one statement; a long list goes in several.
    size_t start = 0;
    // Runs at least once, so an empty id list still reports a missing database; SQLite takes "in
    // ()" as matching nothing.
    do {
        const size_t end = std::min(fileIds.size(), start + kIdsPerQuery);
        SqlStatement statement;
        if (table) {
            statement.text = std::string("select * from ") + table + " where File_ID in (";
            for (size_t i = start; i < end; ++i) {
                // Three ids give "in (?,?,?)". An id repeated within one group yields its row
                // once, but one repeated in two groups yields it twice.
                statement.text += i > start ? ",?" : "?";
                statement.values.emplace_back(fileIds[i]);
            }
            statement.text += ")";
        }
        // A failure in a later group leaves the records of the earlier ones in the list.
        if (!Query(statement,
                   [list](sqlite3_stmt* row) { return StoreRows::CallBackFileInfos(list, row); }))
            return false;
        start = end;
    } while (start < fileIds.size());
    return true;
}

bool CSqlConnect::GetFileInfos(int direction, int fileState, NRXFileList* list) {
    if (!list) return false;
    return Query(Select("*", FileTableName(direction), "FileState", int64_t{fileState}),
                 [list](sqlite3_stmt* row) { return StoreRows::CallBackFileInfos(list, row); });
}

bool CSqlConnect::GetFileInfo(int direction, const std::string& fileId, NRXFile_t* record) {
    if (!record) return false;
    // Succeeds without touching the record when the id has no row; FileInfoExist tells the two
    // cases apart.
    return Query(Select("*", FileTableName(direction), "File_ID", fileId),
                 [record](sqlite3_stmt* row) { return StoreRows::CallBackFileInfo(record, row); });
}

bool CSqlConnect::FileInfoExist(int direction, const std::string& fileId, bool* exists) {
    return Count(Select("count(*) as CountItems", FileTableName(direction), "File_ID", fileId),
                 exists);
}

// Packages are looked up in the file table: one exists as long as at least one of its files has a
// row.
bool CSqlConnect::PKGInfoExist(int direction, const std::string& pkgId, bool* exists) {
    return Count(Select("count(*) as CountItems", FileTableName(direction), "Pkg_ID", pkgId),
                 exists);
}

bool CSqlConnect::GetSegmentInfos(int direction, const std::string& fileId, NRXSegmentList* list) {
    if (!list) return false;
    return Query(Select("*", SegmentTableName(direction), "File_ID", fileId),
                 [list](sqlite3_stmt* row) { return StoreRows::CallBackSegmentInfos(list, row); });
}

bool CSqlConnect::GetSegmentInfo(int direction, const std::string& segmentId,
                                 NRXSegment_t* record) {
    if (!record) return false;
    return Query(
        Select("*", SegmentTableName(direction), "Segment_ID", segmentId),
        [record](sqlite3_stmt* row) { return StoreRows::CallBackSegmentInfo(record, row); });
}

bool CSqlConnect::SegmentInfoExist(int direction, const std::string& segmentId, bool* exists) {
    return Count(
        Select("count(*) as CountItems", SegmentTableName(direction), "Segment_ID", segmentId),
        exists);
}

bool CSqlConnect::GetSavedPath(int direction, const std::string& server, StoredPath* path,
                               bool* found) {
    if (!path || !found) return false;
    *found = false;
    // The reader runs only when a row matches, so a true result with *found still false means that
    // nothing is saved for this server. The columns are named to fix their order for the reader.
    return Query(Select("Rate, MinRtt, SavedTime", PathTableName(direction), "Server", server),
                 [&](sqlite3_stmt* row) { return StoreRows::CallBackSavedPath(path, found, row); });
}

bool CSqlConnect::SchemaHas(const char* type, const std::string& name, bool* exists) {
    // sqlite_master is SQLite's own list of tables and indexes, so this works before any of the
    // kit's tables exist.
    return Count({"select count(*) as CountItems from sqlite_master where type=? and name=?",
                  {std::string(type), name}},
                 exists);
}

bool CSqlConnect::TableExists(const std::string& table, bool* exists) {
    return SchemaHas("table", table, exists);
}

bool CSqlConnect::IndexExists(const std::string& index, bool* exists) {
    return SchemaHas("index", index, exists);
}

bool CSqlConnect::ColumnExists(const std::string& table, const std::string& column, bool* exists) {
    return Count(
        {"select count(*) as CountItems from pragma_table_info(?) where name=?", {table, column}},
        exists);
}

}  // namespace Norix
