#include "store/CSqlConnect.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "CDataStruct.h"
#include "base/KitLog.h"

namespace Norix {
namespace {

// The desktop program reads the same file; wait for its locks instead of failing at once.
constexpr int kBusyTimeoutMs = 5000;
constexpr size_t kIdsPerQuery = 500;
// Statements with more values than this (the id lists of other lengths) are prepared for
// their one run only, so the cache holds the few texts every file uses.
constexpr size_t kMostCachedValues = 32;

std::string ColumnText(sqlite3_stmt* row, int column) {
    const unsigned char* text = sqlite3_column_text(row, column);
    if (!text) return std::string();
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(row, column)));
}

int32_t ColumnInt(sqlite3_stmt* row, int column) {
    return sqlite3_column_int(row, column);
}
int64_t ColumnI64(sqlite3_stmt* row, int column) {
    return sqlite3_column_int64(row, column);
}
// Unsigned values are stored as the signed 64-bit integer with the same bits.
uint64_t ColumnU64(sqlite3_stmt* row, int column) {
    return static_cast<uint64_t>(sqlite3_column_int64(row, column));
}

// One of a file identity's five columns (device, inode, size, modification and change
// times), when name is one of columns; false otherwise.
bool ReadIdentityColumn(const char* const (&columns)[5], const char* name, sqlite3_stmt* row,
                        int column, varn::FileIdentity* identity) {
    int which = 0;
    while (which < 5 && std::strcmp(name, columns[which]) != 0) ++which;
    switch (which) {
        case 0:
            identity->device = ColumnU64(row, column);
            return true;
        case 1:
            // Written all together or not at all: the inode stands for the five.
            identity->known = sqlite3_column_type(row, column) != SQLITE_NULL;
            identity->inode = ColumnU64(row, column);
            return true;
        case 2:
            identity->size = ColumnU64(row, column);
            return true;
        case 3:
            identity->mtime_ns = ColumnI64(row, column);
            return true;
        case 4:
            identity->ctime_ns = ColumnI64(row, column);
            return true;
        default:
            return false;
    }
}

void FillFileRow(NRXFile_t* record, sqlite3_stmt* row) {
    const int columns = sqlite3_column_count(row);
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(row, i);
        if (!name) continue;
        auto is = [name](const char* column) { return std::strcmp(name, column) == 0; };
        if (is("File_ID"))
            record->File_ID = ColumnText(row, i);
        else if (is("FileComposition"))
            record->FileComposition = ColumnInt(row, i);
        else if (is("FileName"))
            record->FileName = ColumnText(row, i);
        else if (is("FileType"))
            record->FileType = ColumnInt(row, i);
        else if (is("FileMode"))
            record->FileMode = ColumnInt(row, i);
        else if (is("FileSize"))
            record->FileSize = ColumnU64(row, i);
        else if (is("FileOriginSize"))
            record->FileOriginSize = ColumnU64(row, i);
        else if (is("FilePath"))
            record->FilePath = ColumnText(row, i);
        else if (is("FilePath_Abs"))
            record->FilePath_Abs = ColumnText(row, i);
        else if (is("DigestMethod"))
            record->DigestMethod = ColumnInt(row, i);
        else if (is("Digest"))
            record->Digest = ColumnText(row, i);
        else if (is("EncryptionType"))
            record->EncryptionType = ColumnInt(row, i);
        else if (is("MtuSize"))
            record->MtuSize = ColumnInt(row, i);
        else if (is("Pkg_ID"))
            record->Pkg_ID = ColumnText(row, i);
        else if (is("Project_ID"))
            record->Project_ID = ColumnText(row, i);
        else if (is("StartTime"))
            record->StartTime = ColumnI64(row, i);
        else if (is("FinishTime"))
            record->FinishTime = ColumnI64(row, i);
        else if (is("LastTime"))
            record->LastTime = ColumnI64(row, i);
        else if (is("TotalPauseTime"))
            record->TotalPauseTime = ColumnU64(row, i);
        else if (is("FinishSize"))
            record->FinishSize = ColumnU64(row, i);
        else if (is("TotalBytes"))
            record->TotalBytes = ColumnU64(row, i);
        else if (is("FileState"))
            record->FileState = ColumnInt(row, i);
        else
            ReadIdentityColumn(kSourceIdentityColumns, name, row, i, &record->SourceIdentity) ||
                ReadIdentityColumn(kPartialIdentityColumns, name, row, i,
                                   &record->PartialIdentity) ||
                ReadIdentityColumn(kJournalIdentityColumns, name, row, i, &record->UnpackJournal);
    }
}

void FillSegmentRow(NRXSegment_t* record, sqlite3_stmt* row) {
    const int columns = sqlite3_column_count(row);
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(row, i);
        if (!name) continue;
        if (std::strcmp(name, "Segment_ID") == 0)
            record->Segment_ID = ColumnText(row, i);
        else if (std::strcmp(name, "SegIndex") == 0)
            record->SegIndex = ColumnInt(row, i);
        else if (std::strcmp(name, "SegSize") == 0)
            record->SegSize = ColumnU64(row, i);
        else if (std::strcmp(name, "SegState") == 0)
            record->SegState = ColumnInt(row, i);
        else if (std::strcmp(name, kSegmentDigestColumn) == 0)
            record->SegDigest = sqlite3_column_type(row, i) == SQLITE_NULL ? -1 : ColumnI64(row, i);
        else if (std::strcmp(name, kSegmentPiecesColumn) == 0)
            record->Received = ParsePieces(ColumnText(row, i));
    }
}

// "select <what> from <table of direction> where <column>=?" with its one value; the
// empty statement for a direction without tables.
SqlStatement Select(const char* what, const char* table, const char* column, SqlValue value) {
    if (!table) return {};
    std::string text = std::string("select ") + what + " from " + table;
    if (!column) return {text, {}};
    return {text + " where " + column + "=?", {std::move(value)}};
}

}  // namespace

const char* const kSourceIdentityColumns[5] = {"SourceDevice", "SourceInode", "SourceSize",
                                               "SourceMTimeNs", "SourceCTimeNs"};
const char* const kPartialIdentityColumns[5] = {"PartialDevice", "PartialInode", "PartialSize",
                                                "PartialMTimeNs", "PartialCTimeNs"};

const char* const kJournalIdentityColumns[5] = {"JournalDevice", "JournalInode", "JournalSize",
                                                "JournalMTimeNs", "JournalCTimeNs"};

const char* const kSegmentDigestColumn = "SegDigest";
const char* const kSegmentPiecesColumn = "SegPieces";

std::string PiecesText(const std::vector<SegmentPiece>& pieces) {
    std::string text;
    for (const SegmentPiece& piece : pieces) {
        for (const uint64_t value : {piece.offset, piece.length, uint64_t{piece.crc}})
            text += (text.empty() ? "" : " ") + std::to_string(value);
    }
    return text;
}

std::vector<SegmentPiece> ParsePieces(const std::string& text) {
    std::vector<uint64_t> values;
    std::istringstream in(text);
    for (uint64_t value; in >> value;) values.push_back(value);
    if (!in.eof() || values.size() % 3 != 0) return {};
    std::vector<SegmentPiece> pieces;
    for (size_t i = 0; i < values.size(); i += 3) {
        if (values[i + 2] > UINT32_MAX) return {};
        pieces.push_back({values[i], values[i + 1], static_cast<uint32_t>(values[i + 2])});
    }
    return pieces;
}

const char* const (&IdentityColumns(int direction))[5] {
    return direction == NRX_UPLOAD ? kSourceIdentityColumns : kPartialIdentityColumns;
}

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
        sqlite3_close(db_);
        db_ = nullptr;
        return;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

CSqlConnect::~CSqlConnect() {
    for (auto& entry : prepared_) sqlite3_finalize(entry.second);
    if (db_) sqlite3_close(db_);
}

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
    writeAheadLog_ = wal && ExecCmdSql("pragma synchronous=normal");
    return writeAheadLog_;
}

void CSqlConnect::SyncCommits(bool synced) {
    if (writeAheadLog_)
        ExecCmdSql(synced ? "pragma synchronous=full" : "pragma synchronous=normal");
}

void CSqlConnect::KeepError() {
    lastError_ = db_ ? sqlite3_errmsg(db_) : "no database";
}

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
        if (*rc != SQLITE_OK || !stmt) return stmt;
        if (cacheable) prepared_.emplace(statement.text, stmt);
    }
    for (size_t i = 0; i < statement.values.size() && *rc == SQLITE_OK; ++i) {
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
    auto cached = prepared_.find(sqlite3_sql(stmt));
    if (cached == prepared_.end() || cached->second != stmt) {
        sqlite3_finalize(stmt);
        return;
    }
    // Ready for its next run, holding none of this run's values.
    sqlite3_reset(stmt);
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
    if (rc != SQLITE_OK) KeepError();
    Release(stmt);
    if (rc == SQLITE_OK) return true;
    NRXLOG_ERROR("exec: %s failed, err: %s", statement.text.c_str(), lastError_.c_str());
    return false;
}

bool CSqlConnect::ExecBatchOperation(const std::vector<SqlStatement>& statements) {
    if (!db_) return false;
    if (!ExecCmdSql("begin transaction")) return false;
    for (const SqlStatement& statement : statements) {
        if (!ExecCmdSql(statement)) {
            std::string failure = lastError_;
            if (ExecCmdSql("rollback transaction")) lastError_ = failure;
            return false;
        }
    }
    return ExecCmdSql("commit transaction");
}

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
    if (!exists) return false;
    int count = 0;
    if (!Query(statement, [&count](sqlite3_stmt* row) { return CallBackItemCount(&count, row); }))
        return false;
    *exists = count > 0;
    return true;
}

bool CSqlConnect::GetFileInfos(int direction, NRXFileList* list) {
    if (!list) return false;
    return Query(Select("*", FileTableName(direction), nullptr, {}),
                 [list](sqlite3_stmt* row) { return CallBackFileInfos(list, row); });
}

bool CSqlConnect::GetFileInfos(int direction, const std::string& pkgId, NRXFileList* list) {
    if (!list) return false;
    return Query(Select("*", FileTableName(direction), "Pkg_ID", pkgId),
                 [list](sqlite3_stmt* row) { return CallBackFileInfos(list, row); });
}

bool CSqlConnect::GetFileInfos(int direction, const std::vector<std::string>& fileIds,
                               NRXFileList* list) {
    if (!list) return false;
    const char* table = FileTableName(direction);
    // SQLite bounds the parameters of one statement; a long list goes in several.
    size_t start = 0;
    do {
        const size_t end = std::min(fileIds.size(), start + kIdsPerQuery);
        SqlStatement statement;
        if (table) {
            statement.text = std::string("select * from ") + table + " where File_ID in (";
            for (size_t i = start; i < end; ++i) {
                statement.text += i > start ? ",?" : "?";
                statement.values.emplace_back(fileIds[i]);
            }
            statement.text += ")";
        }
        if (!Query(statement, [list](sqlite3_stmt* row) { return CallBackFileInfos(list, row); }))
            return false;
        start = end;
    } while (start < fileIds.size());
    return true;
}

bool CSqlConnect::GetFileInfos(int direction, int fileState, NRXFileList* list) {
    if (!list) return false;
    return Query(Select("*", FileTableName(direction), "FileState", int64_t{fileState}),
                 [list](sqlite3_stmt* row) { return CallBackFileInfos(list, row); });
}

bool CSqlConnect::GetFileInfo(int direction, const std::string& fileId, NRXFile_t* record) {
    if (!record) return false;
    return Query(Select("*", FileTableName(direction), "File_ID", fileId),
                 [record](sqlite3_stmt* row) { return CallBackFileInfo(record, row); });
}

bool CSqlConnect::FileInfoExist(int direction, const std::string& fileId, bool* exists) {
    return Count(Select("count(*) as CountItems", FileTableName(direction), "File_ID", fileId),
                 exists);
}

bool CSqlConnect::PKGInfoExist(int direction, const std::string& pkgId, bool* exists) {
    return Count(Select("count(*) as CountItems", FileTableName(direction), "Pkg_ID", pkgId),
                 exists);
}

bool CSqlConnect::GetSegmentInfos(int direction, const std::string& fileId, NRXSegmentList* list) {
    if (!list) return false;
    return Query(Select("*", SegmentTableName(direction), "File_ID", fileId),
                 [list](sqlite3_stmt* row) { return CallBackSegmentInfos(list, row); });
}

bool CSqlConnect::GetSegmentInfo(int direction, const std::string& segmentId,
                                 NRXSegment_t* record) {
    if (!record) return false;
    return Query(Select("*", SegmentTableName(direction), "Segment_ID", segmentId),
                 [record](sqlite3_stmt* row) { return CallBackSegmentInfo(record, row); });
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
    return Query(Select("Rate, MinRtt, SavedTime", PathTableName(direction), "Server", server),
                 [&](sqlite3_stmt* row) {
                     *path = StoredPath{ColumnI64(row, 0), ColumnI64(row, 1), ColumnI64(row, 2)};
                     *found = true;
                     return 0;
                 });
}

bool CSqlConnect::SchemaHas(const char* type, const std::string& name, bool* exists) {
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

int CSqlConnect::CallBackFileInfos(NRXFileList* list, sqlite3_stmt* row) {
    if (!list) return 1;
    NRXFile_t* record = NewFileInfo();
    if (!record) return 1;
    FillFileRow(record, row);
    list->push_back(record);
    return 0;
}

int CSqlConnect::CallBackFileInfo(NRXFile_t* record, sqlite3_stmt* row) {
    if (!record) return 1;
    FillFileRow(record, row);
    return 0;
}

int CSqlConnect::CallBackSegmentInfos(NRXSegmentList* list, sqlite3_stmt* row) {
    if (!list) return 1;
    NRXSegment_t* record = NewSegmentInfo();
    if (!record) return 1;
    FillSegmentRow(record, row);
    list->push_back(record);
    return 0;
}

int CSqlConnect::CallBackSegmentInfo(NRXSegment_t* record, sqlite3_stmt* row) {
    if (!record) return 1;
    FillSegmentRow(record, row);
    return 0;
}

int CSqlConnect::CallBackItemCount(int* count, sqlite3_stmt* row) {
    if (!count) return 1;
    const char* name = sqlite3_column_name(row, 0);
    if (name && std::strcmp(name, "CountItems") == 0) *count = sqlite3_column_int(row, 0);
    return 0;
}

}  // namespace Norix
