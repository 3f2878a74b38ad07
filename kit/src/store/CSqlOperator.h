// The transfer store as the kit sees it: file and segment rows per direction (0 upload,
// 1 download) in one SQLite file, and what the kit learnt of the path to each server. Every
// operation runs on the store's one connection under the store's lock, so any kit thread may
// call it. No record or segment lock is held while the store lock is taken.
//
// Durability: commits go to a write-ahead log and are not synced, except the one that
// records a file finished (verified), which is synced before it returns. A killed process
// loses no commit; a crash of the system or a power loss may lose what was committed since
// the last synced commit or checkpoint: segment and file progress that the next run then
// moves or verifies again, never a file recorded finished and never part of a commit.
// Rows are never deleted by the running kit: a finished file's row is what answers its
// progress, refuses a second transfer (20) and tells the desktop program where a received
// file lies. Every lookup by file is indexed, so what a file costs does not grow with them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "filemem/file_memory.h"
#include "store/CSqlConnect.h"

namespace Norix {

class CSqlOperator {
public:
    CSqlOperator() = default;
    virtual ~CSqlOperator() = default;
    CSqlOperator(const CSqlOperator&) = delete;
    CSqlOperator& operator=(const CSqlOperator&) = delete;

    // Creates whichever of the six tables sqlite_master does not list yet, the columns later
    // versions added and the indexes of the lookups by file and by state, in one
    // transaction; true when the file then holds them all. Safe on an existing store, whose
    // rows stay as they are.
    static bool CreateDBTables(const std::string& path);
    // The file every later operation uses; called before any other operation.
    bool SetCurrentDatabase(const std::string& path);

    // Value forms. The add refuses a row that exists; the deletes need the row to exist.
    bool DeleteFileInfo(int direction, const std::string& fileId);
    bool AddSegmentInfo(int direction, const std::string& segmentId, int32_t index, uint64_t size,
                        int32_t state, const std::string& fileId);
    bool DeleteSegmentInfo(int direction, const std::string& segmentId);

    // Queries. File rows come with their segment rows; the caller owns every record
    // appended and frees it with DestroyFile / DestroySegment.
    bool GetFileInfos(int direction, NRXFileList* list);
    bool GetFileInfos(int direction, const std::string& pkgId, NRXFileList* list);
    bool GetFileInfos(int direction, const std::vector<std::string>& fileIds, NRXFileList* list);
    bool GetFileInfos(int direction, int fileState, NRXFileList* list);
    // Fills the caller's record from its row (left as it was when none matches) and
    // appends the row's segments to its list.
    bool GetFileInfo(int direction, const std::string& fileId, NRXFile_t* record);
    // Any other query of the connection's (FileInfoExist, PKGInfoExist, GetSegmentInfos,
    // GetSegmentInfo, SegmentInfoExist, GetSavedPath) run under the lock, e.g.
    // Query(&CSqlConnect::FileInfoExist, direction, fileId, &exists): false without a
    // store file, for a null output or when SQLite fails.
    template <typename... Params, typename... Args>
    bool Query(bool (CSqlConnect::*query)(Params...), Args&&... args) {
        std::lock_guard<std::mutex> lock(lock_);
        CSqlConnect* connect = Connection();
        return connect && (connect->*query)(std::forward<Args>(args)...);
    }

    // Record forms: the record's values are read under its locks, then written in one
    // transaction; an add writes the record's identity of its direction when known. Add needs the
    // row absent; delete and persist need it present; PersistentFileInfos writes every record of
    // the list without that check.
    bool AddFileInfo(int direction, NRXFile_t* record);
    bool DeleteFileInfo(int direction, NRXFile_t* record);
    bool PersistentFileInfo(int direction, NRXFile_t* record);
    // The record's figures and the state of one of its segments: what a running transfer
    // stores after each segment, so that a crash loses at most the segment under way.
    bool PersistentSegmentInfo(int direction, NRXFile_t* record, const NRXSegment_t* segment);
    bool PersistentFileInfos(int direction, const NRXFileList& records);

    // Keeps what the kit learnt of the path to a server (careful resume; read back with
    // Query(&CSqlConnect::GetSavedPath, ...)) in place of what was kept before.
    bool SavePath(int direction, const std::string& server, const StoredPath& path);

private:
    enum class RowMust { Exist, BeAbsent, Any };
    enum class Commit { Unsynced, Synced };
    // Under the lock: runs statements in one transaction when the row that exists asks
    // about is as must requires.
    template <typename Exists>
    bool Write(Exists exists, RowMust must, const std::vector<SqlStatement>& statements,
               Commit commit = Commit::Unsynced);
    // Write with the condition on the file row, or the segment row, of that id.
    bool WriteForFile(int direction, const std::string& fileId, RowMust must,
                      const std::vector<SqlStatement>& statements,
                      Commit commit = Commit::Unsynced);
    bool WriteForSegment(int direction, const std::string& segmentId, RowMust must,
                         const std::vector<SqlStatement>& statements);
    // Under the lock; false at once for a null output.
    template <typename Reading>
    bool Read(const void* out, Reading query);
    // The file query, then every listed file's segment rows.
    template <typename Reading>
    bool ReadFiles(int direction, NRXFileList* list, Reading query);
    // The store's connection, opened (again) when there is none yet or the file it had open
    // was removed or renamed; null without a path. Under the lock.
    CSqlConnect* Connection();

    std::string path_;
    std::mutex lock_;
    std::unique_ptr<CSqlConnect> connection_;  // guarded by lock_
};

}  // namespace Norix
