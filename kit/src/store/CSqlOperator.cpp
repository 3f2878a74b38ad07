/*
 * Keeps transfer records in the store by turning each change into a list of statements that run as
 * one transaction on a single shared connection. SetCurrentDatabase only names the file; the first
 * read or write after it opens the connection, and lock_ lets one thread at a time use it. Writers
 * gather their statements first, under the locks of the records, and drop those before Write takes
 * lock_, so a slow commit does not hold a record. Write can first demand that a row exists or is
 * absent; ReadFiles loads files and then their segments. CreateDBTables works apart on a
 * connection of its own and must have prepared a file before the other calls can use its tables.
 */
#include "store/CSqlOperator.h"

#include <cstring>
#include <mutex>

#include "CDataStruct.h"
#include "filemem/RecordStates.h"
#include "store/StoreStatements.h"

namespace Norix {
namespace {

// The tables in creation order; the statements are the stored schema, byte for byte. The path
// tables came later: a store made before gets them when next opened.
const struct {
    // Used to tell whether the table is there already. The create text runs only when it is not,
    // so a change to it never reaches an existing store; a new column has to go through addColumn
    // in CreateDBTables, which serves new and old stores alike.
    const char* name;
    const char* create;
} kTables[] = {
    {"file_upload",
     "create table file_upload(File_ID text primary key not null unique, FileComposition "
     "integer, FileName text, FileType integer, FileMode integer, FileSize bigint, "
     "FileOriginSize bigint, FilePath text, FilePath_Abs text, DigestMethod integer, Digest "
     "text, EncryptionType integer, MtuSize integer, Pkg_ID text, Project_ID text, StartTime "
     "integer, FinishTime integer, LastTime integer, TotalPauseTime bigint, FinishSize bigint, "
     "TotalBytes bigint, FileState integer)"},
    {"segment_upload",
     "create table segment_upload(Segment_ID text primary key not null unique, SegIndex "
     "integer, SegSize bigint, SegState integer, File_ID text not null references "
     "file_upload(File_ID))"},
    {"file_download",
     "create table file_download(File_ID text primary key not null unique, FileComposition "
     "integer, FileName text, FileType integer, FileMode integer, FileSize bigint, "
     "FileOriginSize bigint, FilePath text, FilePath_Abs text, DigestMethod integer, Digest "
     "text, EncryptionType integer, MtuSize integer, Pkg_ID text, Project_ID text, StartTime "
     "integer, FinishTime integer, LastTime integer, TotalPauseTime bigint, FinishSize bigint, "
     "TotalBytes bigint, FileState integer)"},
    {"segment_download",
     "create table segment_download(Segment_ID text primary key not null unique, SegIndex "
     "integer, SegSize bigint, SegState integer, File_ID text not null references "
     "file_download(File_ID))"},
    {"path_upload",
     "create table path_upload(Server text primary key not null unique, Rate bigint, MinRtt "
     "bigint, SavedTime integer)"},
    {"path_download",
     "create table path_download(Server text primary key not null unique, Rate bigint, MinRtt "
     "bigint, SavedTime integer)"},
};

// The lookups every file makes (its segments by File_ID) and the ones each activation makes
// (the files in a state), indexed so that their cost does not grow with the rows a store
// keeps. Stores made before get them when next opened.
const struct {
    // The index is looked up by this name alone. Another table or column under an unchanged name
    // would leave existing stores with the index they have.
    const char* name;
    const char* table;
    const char* column;
} kIndexes[] = {
    {"segment_upload_file", "segment_upload", "File_ID"},
    {"segment_download_file", "segment_download", "File_ID"},
    {"file_upload_state", "file_upload", "FileState"},
    {"file_download_state", "file_download", "FileState"},
};

// The record's own progress statements, read under its lock. Answers whether they record
// the file finished.
bool AppendFileStatements(int direction, const NRXFile_t& record, std::vector<SqlStatement>* out) {
    // Held to the end, so the returned answer and the FileState in the statement come from the
    // same moment: a caller choosing its commit by the answer cannot pair it with another state.
    std::shared_lock<std::shared_mutex> lock(record.Lock);
    out->push_back(StoreStatements::UpdateFileInfo(
        direction, record.File_ID, record.StartTime, record.FinishTime, record.LastTime,
        record.TotalPauseTime, record.FinishSize, record.TotalBytes, record.FileState));
    // Only a download's target path changes after the row is made.
    if (direction == NRX_DOWNLOAD)
        out->push_back(
            StoreStatements::UpdateFilePathAbs(direction, record.File_ID, record.FilePath_Abs));
    // An upload's source identity is taken once, by the first build that sees the file.
    if (direction == NRX_UPLOAD && record.SourceIdentity.known)
        out->push_back(
            StoreStatements::UpdateIdentity(direction, record.File_ID, record.SourceIdentity));
    // A download's partial file identity follows the kit's own writes, and goes when the
    // file does.
    if (direction == NRX_DOWNLOAD) {
        // Queued whether or not the identity is known, unlike an upload's, so that one the record
        // no longer has does not linger in the row.
        out->push_back(
            StoreStatements::UpdateIdentity(direction, record.File_ID, record.PartialIdentity));
        // Lives in the same row as the partial file's identity, so its columns are named
        // explicitly.
        out->push_back(StoreStatements::UpdateIdentity(
            direction, record.File_ID, record.UnpackJournal, kJournalIdentityColumns));
    }
    return record.FileState == kFileFinished;
}

// Takes the segment's own lock, which the caller must not already hold.
void AppendSegmentStatement(int direction, const NRXSegment_t& segment,
                            std::vector<SqlStatement>* out) {
    std::shared_lock<std::shared_mutex> lock(segment.Lock);
    out->push_back(
        StoreStatements::UpdateSegmentState(direction, segment.Segment_ID, segment.SegState));
    // Only segment_download has the digest and pieces columns.
    if (direction == NRX_DOWNLOAD)
        out->push_back(StoreStatements::UpdateSegmentDigests(segment.Segment_ID, segment.SegDigest,
                                                             segment.Received));
}

// The progress statements of one record and all its segments. Answers whether they record
// the file finished.
bool AppendPersistStatements(int direction, const NRXFile_t& record,
                             std::vector<SqlStatement>* out) {
    // The file's lock is released again before the segments are visited, each under its own lock.
    // A download with two segments gives 4 file statements and 2 for each segment, 8 in all; an
    // upload with two segments and a known source identity gives 2 + 2 = 4.
    const bool finished = AppendFileStatements(direction, record, out);
    for (const NRXSegment_t* segment : record.SegmentList)
        if (segment) AppendSegmentStatement(direction, *segment, out);
    return finished;
}

}  // namespace

// Collects whatever the file lacks and applies it in one transaction, so a store is upgraded whole
// or left as it was. The order of the list matters: tables first, then columns, then indexes,
// since each later kind needs the earlier. An empty file yields 6 tables, 17 columns and 4
// indexes, 27 statements; a second run finds nothing missing and writes nothing. A file that
// cannot be opened fails at the first TableExists.
bool CSqlOperator::CreateDBTables(const std::string& path) {
    CSqlConnect connect(path);
    std::vector<SqlStatement> missing;
    bool stored[2] = {false, false};  // the file tables of both directions were there
    bool segmentsStored = false;      // and the download's segment table
    for (const auto& table : kTables) {
        bool exists = false;
        if (!connect.TableExists(table.name, &exists)) return false;
        if (!exists) missing.push_back({table.create, {}});
        // Notes for the column step below whether the table was there before this run; at most one
        // direction matches a given table.
        for (int direction : {NRX_UPLOAD, NRX_DOWNLOAD})
            if (std::strcmp(table.name, FileTableName(direction)) == 0) stored[direction] = exists;
        if (std::strcmp(table.name, SegmentTableName(NRX_DOWNLOAD)) == 0) segmentsStored = exists;
    }
    // Stores written before the rows kept an upload's source identity, a download's
    // partial file identity or its segments' digests and pieces get their columns; their
    // rows read as having none.
    const auto addColumn = [&](const char* table, const char* column, bool tableStored,
                               const char* type = "integer") {
        // Stays false for a table this run is about to create, so its column is queued without
        // asking the file, where the table does not exist yet. The create statement is earlier in
        // the same batch, so the alter finds its table.
        bool exists = false;
        if (tableStored && !connect.ColumnExists(table, column, &exists)) return false;
        if (!exists)
            missing.push_back(
                {std::string("alter table ") + table + " add column " + column + " " + type, {}});
        return true;
    };
    for (int direction : {NRX_UPLOAD, NRX_DOWNLOAD}) {
        for (const char* column : IdentityColumns(direction))
            if (!addColumn(FileTableName(direction), column, stored[direction])) return false;
    }
    for (const char* column : kJournalIdentityColumns)
        if (!addColumn(FileTableName(NRX_DOWNLOAD), column, stored[NRX_DOWNLOAD])) return false;
    if (!addColumn(SegmentTableName(NRX_DOWNLOAD), kSegmentDigestColumn, segmentsStored) ||
        !addColumn(SegmentTableName(NRX_DOWNLOAD), kSegmentPiecesColumn, segmentsStored, "text"))
        return false;
    for (const auto& index : kIndexes) {
        bool exists = false;
        bool tableStored = false;
        // Starts true for the case where the table is not stored: its create text, queued above,
        // has the column. Only a table already in the file is asked.
        bool column = true;
        if (!connect.IndexExists(index.name, &exists) ||
            !connect.TableExists(index.table, &tableStored))
            return false;
        // A table kept from elsewhere without the column goes without the index.
        if (!exists && tableStored && !connect.ColumnExists(index.table, index.column, &column))
            return false;
        if (!exists && column)
            missing.push_back({std::string("create index ") + index.name + " on " + index.table +
                                   "(" + index.column + ")",
                               {}});
    }
    return missing.empty() || connect.ExecBatchOperation(missing);
}

// Opens nothing and so succeeds even for a path that cannot be opened; that shows in the next read
// or write. An empty path closes the store: the calls that need a connection then return false.
bool CSqlOperator::SetCurrentDatabase(const std::string& path) {
    std::lock_guard<std::mutex> lock(lock_);
    path_ = path;
    connection_.reset();
    return true;
}

// Call with lock_ held; the pointer is good only until the lock is released, as a later call may
// replace the connection. A failed open is tried again at each call, and a file removed or renamed
// meanwhile is left for the one now at path_. No tables are made here.
CSqlConnect* CSqlOperator::Connection() {
    if (path_.empty()) return nullptr;
    if (!connection_ || !connection_->IsOpen() || connection_->FileMoved()) {
        connection_ = std::make_unique<CSqlConnect>(path_);
        // The answer is not needed: without the log everything still works, with slower commits.
        connection_->UseWriteAheadLog();
    }
    return connection_.get();
}

// Checks the row and runs the batch under one hold of lock_, so no other call on this object can
// add or delete the row in between. With RowMust::Any the exists callback is not called.
template <typename Exists>
bool CSqlOperator::Write(Exists exists, RowMust must, const std::vector<SqlStatement>& statements,
                         Commit commit) {
    std::lock_guard<std::mutex> lock(lock_);
    CSqlConnect* connect = Connection();
    if (!connect) return false;
    if (must != RowMust::Any) {
        bool found = false;
        if (!exists(*connect, &found)) return false;
        // With Exist a found row passes (true against true); with BeAbsent a found row is refused
        // (true against false) and a missing one passes.
        if (found != (must == RowMust::Exist)) return false;
    }
    if (commit == Commit::Unsynced) return connect->ExecBatchOperation(statements);
    // The setting lasts on the connection until changed, so it is turned on just before the batch
    // and off again whether or not the batch succeeded; otherwise every later progress write would
    // wait for the disk.
    connect->SyncCommits(true);
    const bool written = connect->ExecBatchOperation(statements);
    connect->SyncCommits(false);
    return written;
}

bool CSqlOperator::WriteForFile(int direction, const std::string& fileId, RowMust must,
                                const std::vector<SqlStatement>& statements, Commit commit) {
    return Write(
        [&](CSqlConnect& c, bool* found) { return c.FileInfoExist(direction, fileId, found); },
        must, statements, commit);
}

bool CSqlOperator::WriteForSegment(int direction, const std::string& segmentId, RowMust must,
                                   const std::vector<SqlStatement>& statements) {
    return Write([&](CSqlConnect& c,
                     bool* found) { return c.SegmentInfoExist(direction, segmentId, found); },
                 must, statements);
}

// The output pointer is only tested for null, before the lock is taken and any connection opened;
// the query captures the typed output itself.
template <typename Reading>
bool CSqlOperator::Read(const void* out, Reading query) {
    if (!out) return false;
    std::lock_guard<std::mutex> lock(lock_);
    CSqlConnect* connect = Connection();
    return connect && query(*connect);
}

// Runs the file query, then fills in the segments of each record in the list, all under one hold
// of lock_, so no write through this object falls between a file and its segments. When a segment
// query fails the answer is false, but the list keeps what was read so far.
template <typename Reading>
bool CSqlOperator::ReadFiles(int direction, NRXFileList* list, Reading query) {
    return Read(list, [&](CSqlConnect& c) {
        if (!query(c)) return false;
        for (NRXFile_t* record : *list) {
            if (record && !c.GetSegmentInfos(direction, record->File_ID, &record->SegmentList))
                return false;
        }
        return true;
    });
}

// Queues nothing for the file's segments; the overload taking a record deletes those too.
bool CSqlOperator::DeleteFileInfo(int direction, const std::string& fileId) {
    return WriteForFile(direction, fileId, RowMust::Exist,
                        {StoreStatements::DeleteFileInfo(direction, fileId)});
}

// Only the segment's own absence is checked here, so the caller adds the file's row first.
bool CSqlOperator::AddSegmentInfo(int direction, const std::string& segmentId, int32_t index,
                                  uint64_t size, int32_t state, const std::string& fileId) {
    return WriteForSegment(
        direction, segmentId, RowMust::BeAbsent,
        {StoreStatements::AddSegmentInfo(direction, segmentId, index, size, state, fileId)});
}

bool CSqlOperator::DeleteSegmentInfo(int direction, const std::string& segmentId) {
    return WriteForSegment(direction, segmentId, RowMust::Exist,
                           {StoreStatements::DeleteSegmentInfo(direction, segmentId)});
}

bool CSqlOperator::GetFileInfos(int direction, NRXFileList* list) {
    return ReadFiles(direction, list,
                     [&](CSqlConnect& c) { return c.GetFileInfos(direction, list); });
}

bool CSqlOperator::GetFileInfos(int direction, const std::string& pkgId, NRXFileList* list) {
    return ReadFiles(direction, list,
                     [&](CSqlConnect& c) { return c.GetFileInfos(direction, pkgId, list); });
}

bool CSqlOperator::GetFileInfos(int direction, const std::vector<std::string>& fileIds,
                                NRXFileList* list) {
    return ReadFiles(direction, list,
                     [&](CSqlConnect& c) { return c.GetFileInfos(direction, fileIds, list); });
}

bool CSqlOperator::GetFileInfos(int direction, int fileState, NRXFileList* list) {
    return ReadFiles(direction, list,
                     [&](CSqlConnect& c) { return c.GetFileInfos(direction, fileState, list); });
}

bool CSqlOperator::GetFileInfo(int direction, const std::string& fileId, NRXFile_t* record) {
    return Read(record, [&](CSqlConnect& c) {
        // The file row has to be read first: the segments are then looked up by the File_ID in the
        // record.
        return c.GetFileInfo(direction, fileId, record) &&
               c.GetSegmentInfos(direction, record->File_ID, &record->SegmentList);
    });
}

// Stores a new file and all its segments in one transaction, and refuses a file that already has a
// row. Inserts come before the updates that touch the same row, as an update of a row not yet
// there would change nothing.
bool CSqlOperator::AddFileInfo(int direction, NRXFile_t* record) {
    if (!record) return false;
    std::vector<SqlStatement> statements;
    std::string fileId;
    {
        std::shared_lock<std::shared_mutex> lock(record->Lock);
        // Copied because it is needed after the record's lock is released.
        fileId = record->File_ID;
        statements.push_back(StoreStatements::AddFileInfo(direction, *record));
        const varn::FileIdentity& identity =
            direction == NRX_UPLOAD ? record->SourceIdentity : record->PartialIdentity;
        if (identity.known)
            statements.push_back(StoreStatements::UpdateIdentity(direction, fileId, identity));
        for (const NRXSegment_t* segment : record->SegmentList) {
            if (!segment) continue;
            // Taken while the record's lock is held: record first, then segment. Code that needs
            // both must keep this order to avoid a deadlock.
            std::shared_lock<std::shared_mutex> segmentLock(segment->Lock);
            statements.push_back(
                StoreStatements::AddSegmentInfo(direction, segment->Segment_ID, segment->SegIndex,
                                                segment->SegSize, segment->SegState, fileId));
            // A fresh row has null in these columns, so a segment with a negative digest and no
            // pieces needs only its insert. Three segments of which one has a digest give 3
            // inserts and 1 update.
            if (direction == NRX_DOWNLOAD &&
                (segment->SegDigest >= 0 || !segment->Received.empty()))
                statements.push_back(StoreStatements::UpdateSegmentDigests(
                    segment->Segment_ID, segment->SegDigest, segment->Received));
        }
    }
    return WriteForFile(direction, fileId, RowMust::BeAbsent, statements);
}

bool CSqlOperator::DeleteFileInfo(int direction, NRXFile_t* record) {
    if (!record) return false;
    std::vector<SqlStatement> statements;
    std::string fileId;
    {
        std::shared_lock<std::shared_mutex> lock(record->Lock);
        fileId = record->File_ID;
        for (const NRXSegment_t* segment : record->SegmentList) {
            if (segment)
                statements.push_back(
                    StoreStatements::DeleteSegmentInfo(direction, segment->Segment_ID));
        }
    }
    // Comes after the segments, whose File_ID column references this row; all go in one
    // transaction, so no segment is left without its file.
    statements.push_back(StoreStatements::DeleteFileInfo(direction, fileId));
    return WriteForFile(direction, fileId, RowMust::Exist, statements);
}

bool CSqlOperator::PersistentFileInfo(int direction, NRXFile_t* record) {
    if (!record) return false;
    std::vector<SqlStatement> statements;
    // Synced: what is reported finished stays recorded so through any crash.
    const Commit commit = AppendPersistStatements(direction, *record, &statements)
                              ? Commit::Synced
                              : Commit::Unsynced;
    return WriteForFile(direction, record->File_ID, RowMust::Exist, statements, commit);
}

// Writes the file's totals together with the one segment that changed, so the two agree after a
// crash, without rewriting the other segments. It is the file's row that must exist; the segment's
// is not checked.
bool CSqlOperator::PersistentSegmentInfo(int direction, NRXFile_t* record,
                                         const NRXSegment_t* segment) {
    if (!record || !segment) return false;
    std::vector<SqlStatement> statements;
    AppendFileStatements(direction, *record, &statements);
    AppendSegmentStatement(direction, *segment, &statements);
    const std::string fileId = record->File_ID;
    return WriteForFile(direction, fileId, RowMust::Exist, statements);
}

bool CSqlOperator::SavePath(int direction, const std::string& server, const StoredPath& path) {
    // The callback only fills the parameter, since RowMust::Any skips the check: a path may be
    // saved whether or not the server has a row.
    return Write([](CSqlConnect&, bool*) { return true; }, RowMust::Any,
                 {StoreStatements::SavePath(direction, server, path)});
}

// One transaction for all records, so many files cost one commit, and a failing statement undoes
// the progress of them all. Rows are not looked up first, and null entries are skipped.
bool CSqlOperator::PersistentFileInfos(int direction, const NRXFileList& records) {
    std::vector<SqlStatement> statements;
    for (const NRXFile_t* record : records) {
        if (record) AppendPersistStatements(direction, *record, &statements);
    }
    return Write([](CSqlConnect&, bool*) { return true; }, RowMust::Any, statements);
}

}  // namespace Norix
