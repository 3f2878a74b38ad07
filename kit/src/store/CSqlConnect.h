// One connection to the transfer store's SQLite file: its statement runners (the statements
// are built by StoreStatements, the rows read by StoreRows). Values always travel as bound
// parameters, never inside the statement text. One thread at a time uses a connection.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "filemem/file_memory.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Norix {

// A value bound to a placeholder.
using SqlValue = std::variant<std::string, int64_t>;

// A statement text with '?' placeholders and the values bound to them in order. An empty
// text (a direction other than 0 or 1) runs as a no-op and succeeds.
struct SqlStatement {
    std::string text;
    std::vector<SqlValue> values;
};

// The columns of file_upload beyond the 22 of both file tables: the upload source's
// identity (device, inode, size, modification and change times in nanoseconds), all null
// until a build has taken it.
extern const char* const kSourceIdentityColumns[5];
// The columns of file_download beyond the 22: the identity of the download's temporary
// file as the kit last wrote it, in the same order; null while it has none.
extern const char* const kPartialIdentityColumns[5];
// The columns of file_download after those: the identity of the journal of the download's
// last unpacking of a container (of which only device and inode tell), in the same order;
// null while there is none. A journal not recorded here is not the kit's.
extern const char* const kJournalIdentityColumns[5];
// The columns of segment_download beyond the 4 of both segment tables: the kit's own digest
// of the segment's bytes as it wrote them (NRXSegment_t::SegDigest), an integer; and the
// pieces earlier runs wrote of a segment not moved whole (NRXSegment_t::Received), a text
// (PiecesText); each null while it has none.
extern const char* const kSegmentDigestColumn;
extern const char* const kSegmentPiecesColumn;

// Pieces as their column holds them: offset, length and CRC of each in decimal, all apart
// by one space; and back. A text that is not such a list (a damaged row) reads as none.
std::string PiecesText(const std::vector<SegmentPiece>& pieces);
std::vector<SegmentPiece> ParsePieces(const std::string& text);
// The identity columns of a direction's file table (0 upload, else download).
const char* const (&IdentityColumns(int direction))[5];

// The tables of a direction: 0 upload, 1 download; null for any other direction.
const char* FileTableName(int direction);
const char* SegmentTableName(int direction);
const char* PathTableName(int direction);

// What the kit learnt of the path to a server, kept for a later process: the rate the path
// delivered (bits per second), its least round trip (microseconds) and when it was kept
// (seconds since the epoch). One row per server and direction.
struct StoredPath {
    int64_t rate = 0;
    int64_t minRtt = 0;
    int64_t savedTime = 0;
};

class CSqlConnect {
public:
    // Opens (creating when missing) the file at path. On failure the connection stays
    // usable and every call on it fails.
    explicit CSqlConnect(const std::string& path);
    virtual ~CSqlConnect();
    CSqlConnect(const CSqlConnect&) = delete;
    CSqlConnect& operator=(const CSqlConnect&) = delete;

    // Whether the file was opened.
    bool IsOpen() const { return db_ != nullptr; }
    // Whether the file the connection has open was removed or renamed since it was opened.
    bool FileMoved();
    // Commits are appended to a write-ahead log beside the file (kept in the file, so every
    // later connection uses it too) and are not synced, the log's checkpoints syncing them:
    // no rollback journal is made and synced per commit, and a reader (the desktop program
    // reads the file) never holds a commit up. A commit is whole or absent after any crash
    // and a killed process loses none. False when the file stays in its journal mode
    // (another connection in a transaction, a file system without shared memory), whose
    // commits stay synced: everything still works, only slower.
    bool UseWriteAheadLog();
    // With the log in use: synced makes every later commit synced to the disk before it
    // returns, until called again without.
    void SyncCommits(bool synced);

    // Runs one statement that returns no rows; SQLite's error is logged and kept.
    bool ExecCmdSql(const SqlStatement& statement);
    bool ExecCmdSql(const std::string& text) { return ExecCmdSql(SqlStatement{text, {}}); }
    // All statements in one transaction, rolled back at the first failure.
    bool ExecBatchOperation(const std::vector<SqlStatement>& statements);

    // Queries: rows are appended to (or fill) the output; false when the output is null or
    // SQLite fails (the error is kept, not logged). Files come without their segments.
    bool GetFileInfos(int direction, NRXFileList* list);
    bool GetFileInfos(int direction, const std::string& pkgId, NRXFileList* list);
    bool GetFileInfos(int direction, const std::vector<std::string>& fileIds, NRXFileList* list);
    bool GetFileInfos(int direction, int fileState, NRXFileList* list);
    bool GetFileInfo(int direction, const std::string& fileId, NRXFile_t* record);
    bool FileInfoExist(int direction, const std::string& fileId, bool* exists);
    bool PKGInfoExist(int direction, const std::string& pkgId, bool* exists);
    bool GetSegmentInfos(int direction, const std::string& fileId, NRXSegmentList* list);
    bool GetSegmentInfo(int direction, const std::string& segmentId, NRXSegment_t* record);
    bool SegmentInfoExist(int direction, const std::string& segmentId, bool* exists);
    // The row of the server, if *found.
    bool GetSavedPath(int direction, const std::string& server, StoredPath* path, bool* found);
    bool TableExists(const std::string& table, bool* exists);
    bool IndexExists(const std::string& index, bool* exists);
    bool ColumnExists(const std::string& table, const std::string& column, bool* exists);

private:
    template <typename Reader>
    bool Query(const SqlStatement& statement, Reader reader);
    bool Count(const SqlStatement& statement, bool* exists);
    // Whether sqlite_master lists an entry of that type ("table", "index") and name.
    bool SchemaHas(const char* type, const std::string& name, bool* exists);
    // The statement prepared (or reused from the cache) with its values bound; null with *rc
    // set when that fails. Give it back with Release.
    sqlite3_stmt* Prepare(const SqlStatement& statement, int* rc);
    void Release(sqlite3_stmt* stmt);
    void KeepError();

    sqlite3* db_ = nullptr;
    bool writeAheadLog_ = false;
    std::string lastError_;
    // Prepared statements by text: the store runs the same few texts for every file.
    std::unordered_map<std::string, sqlite3_stmt*> prepared_;
};

}  // namespace Norix
