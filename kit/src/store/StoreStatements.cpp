/*
 * Builds the SQL text and the bound values for changes to the file, segment and path tables. The
 * direction picks the table; when it has none, the result is an empty statement. Most updates and
 * the deletes go through two shared helpers that add the key condition, while the inserts spell
 * out their columns. Nothing is run here, and a statement that matches no row is no error to
 * SQLite, so whether a row must exist is for the caller to check.
 */
#include "store/StoreStatements.h"

#include <algorithm>

#include "CDataStruct.h"

namespace Norix {
namespace {

constexpr size_t kStoredTextLimit = 512;  // FileName, FilePath and FilePath_Abs on insert

// SQLite integers are signed, so a value from 2^63 up is stored as a negative number: 2^64-1
// becomes -1. ColumnU64 restores it, but SQL that compares or sorts such a column sees the
// negative number.
int64_t Bits(uint64_t value) {
    return static_cast<int64_t>(value);
}

// The limit counts bytes, not characters: a text of 600 bytes keeps its first 512, and a shorter
// one is kept whole.
std::string Cut(const std::string& text) {
    return text.substr(0, std::min(text.size(), kStoredTextLimit));
}

// "update <table> set <assignments> where <key>=?"; the key's value goes last.
SqlStatement Update(const char* table, const std::string& assignments, const char* key,
                    std::vector<SqlValue> values, const std::string& keyValue) {
    // Table and column names cannot be bound in SQL, so they are joined into the text and must be
    // the program's own names. The values have to follow the order of the question marks in the
    // assignments: "SegState=?" with key Segment_ID takes the state, then the id.
    if (!table) return {};
    values.emplace_back(keyValue);
    return {std::string("update ") + table + " set " + assignments + " where " + key + "=?",
            std::move(values)};
}

SqlStatement Delete(const char* table, const char* key, const std::string& keyValue) {
    if (!table) return {};
    return {std::string("delete from ") + table + " where " + key + "=?", {keyValue}};
}

}  // namespace

// The column list, the 22 question marks and the values must be changed together: two values
// swapped would still run and land in each other's columns. The identity columns are not part of
// the insert; UpdateIdentity writes them.
SqlStatement StoreStatements::AddFileInfo(int direction, const NRXFile_t& v) {
    const char* table = FileTableName(direction);
    if (!table) return {};
    return {std::string("insert into ") + table +
                "(File_ID, FileComposition, FileName, FileType, FileMode, FileSize, "
                "FileOriginSize, FilePath, FilePath_Abs, DigestMethod, Digest, EncryptionType, "
                "MtuSize, Pkg_ID, Project_ID, StartTime, FinishTime, LastTime, TotalPauseTime, "
                "FinishSize, TotalBytes, FileState) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                "?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {v.File_ID,
             int64_t{v.FileComposition},
             Cut(v.FileName),
             int64_t{v.FileType},
             int64_t{v.FileMode},
             Bits(v.FileSize),
             Bits(v.FileOriginSize),
             Cut(v.FilePath),
             Cut(v.FilePath_Abs),
             int64_t{v.DigestMethod},
             v.Digest,
             int64_t{v.EncryptionType},
             int64_t{v.MtuSize},
             v.Pkg_ID,
             v.Project_ID,
             v.StartTime,
             v.FinishTime,
             v.LastTime,
             Bits(v.TotalPauseTime),
             Bits(v.FinishSize),
             Bits(v.TotalBytes),
             int64_t{v.FileState}}};
}

// Touches only the times, sizes and state that move during a transfer; the name, paths and digest
// of the row stay as inserted.
SqlStatement StoreStatements::UpdateFileInfo(int direction, const std::string& fileId,
                                             int64_t startTime, int64_t finishTime,
                                             int64_t lastTime, uint64_t totalPauseTime,
                                             uint64_t finishSize, uint64_t totalBytes,
                                             int32_t fileState) {
    return Update(FileTableName(direction),
                  "StartTime=?, FinishTime=?, LastTime=?, TotalPauseTime=?, FinishSize=?, "
                  "TotalBytes=?, FileState=?",
                  "File_ID",
                  {startTime, finishTime, lastTime, Bits(totalPauseTime), Bits(finishSize),
                   Bits(totalBytes), int64_t{fileState}},
                  fileId);
}

// Binds the path whole; the 512-byte cut applies to the insert only.
SqlStatement StoreStatements::UpdateFilePathAbs(int direction, const std::string& fileId,
                                                const std::string& pathAbs) {
    return Update(FileTableName(direction), "FilePath_Abs=?", "File_ID", {pathAbs}, fileId);
}

// For a known identity the text is five "=?" with five values and then the id. For an unknown one
// it is five "=null", and the id is the only value bound. Writing all five together is what lets
// ReadIdentityColumn judge the whole identity by its inode.
SqlStatement StoreStatements::UpdateIdentity(int direction, const std::string& fileId,
                                             const varn::FileIdentity& identity,
                                             const char* const (&columns)[5]) {
    std::string assignments;
    for (const char* column : columns)
        assignments += std::string(assignments.empty() ? "" : ", ") + column +
                       (identity.known ? "=?" : "=null");
    std::vector<SqlValue> values;
    // The same order as the columns array and the cases of ReadIdentityColumn: device, inode,
    // size, modification time, change time.
    if (identity.known)
        values = {Bits(identity.device), Bits(identity.inode), Bits(identity.size),
                  identity.mtime_ns, identity.ctime_ns};
    return Update(FileTableName(direction), assignments, "File_ID", std::move(values), fileId);
}

// Names the file table alone; segment rows have their own delete.
SqlStatement StoreStatements::DeleteFileInfo(int direction, const std::string& fileId) {
    return Delete(FileTableName(direction), "File_ID", fileId);
}

// The digest and pieces columns are not named here; UpdateSegmentDigests fills them later.
SqlStatement StoreStatements::AddSegmentInfo(int direction, const std::string& segmentId,
                                             int32_t index, uint64_t size, int32_t state,
                                             const std::string& fileId) {
    const char* table = SegmentTableName(direction);
    if (!table) return {};
    return {std::string("insert into ") + table +
                "(Segment_ID, SegIndex, SegSize, SegState, File_ID) values(?, ?, ?, ?, ?)",
            {segmentId, int64_t{index}, Bits(size), int64_t{state}, fileId}};
}

SqlStatement StoreStatements::UpdateSegmentState(int direction, const std::string& segmentId,
                                                 int32_t state) {
    return Update(SegmentTableName(direction), "SegState=?", "Segment_ID", {int64_t{state}},
                  segmentId);
}

// Each of the two columns is either bound or set to null, and a value is pushed only where a "=?"
// was written, digest first. With digest 7 and no pieces the values are 7 and the segment id; with
// digest -1 and some pieces they are the pieces' text and the id. Digest 0 counts as a digest and
// is bound.
SqlStatement StoreStatements::UpdateSegmentDigests(const std::string& segmentId, int64_t digest,
                                                   const std::vector<SegmentPiece>& received) {
    std::vector<SqlValue> values;
    std::string assignments = kSegmentDigestColumn;
    assignments += digest < 0 ? "=null, " : "=?, ";
    if (digest >= 0) values.push_back(digest);
    assignments += kSegmentPiecesColumn;
    assignments += received.empty() ? "=null" : "=?";
    if (!received.empty()) values.push_back(PiecesText(received));
    return Update(SegmentTableName(NRX_DOWNLOAD), assignments, "Segment_ID", std::move(values),
                  segmentId);
}

SqlStatement StoreStatements::DeleteSegmentInfo(int direction, const std::string& segmentId) {
    return Delete(SegmentTableName(direction), "Segment_ID", segmentId);
}

// The old row is replaced only through a uniqueness rule on Server in the table; without one,
// SQLite would add a second row.
SqlStatement StoreStatements::SavePath(int direction, const std::string& server,
                                       const StoredPath& path) {
    const char* table = PathTableName(direction);
    if (!table) return {};
    return {std::string("insert or replace into ") + table +
                "(Server, Rate, MinRtt, SavedTime) values(?, ?, ?, ?)",
            {server, path.rate, path.minRtt, path.savedTime}};
}

}  // namespace Norix
