// The server's state: users, projects, packages with their receivers, files, segments and
// their upload states, per-user download progress and package events, kept in SQLite so a
// restart keeps everything.
//
// Every public function takes the catalog's lock for its whole run, so any thread may
// call any of them. Results are a ServerErrno value (0 success); a storage failure throws
// (DbError or std::runtime_error). Row numbers in and out are the database's.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Records.h"
#include "Sqlite.h"
#include "Storage.h"

namespace devserver {

// Every project id names a project; its name is made from the id.
std::string ProjectNameOf(const std::string& projectId);

class Catalog {
public:
    // Opens or creates the state under the storage's folder. Throws DbError.
    Catalog(const Storage& storage, uint64_t segmentSize);

    // The row of the user with this name, made when missing.
    int64_t EnsureUser(const std::string& name);
    std::optional<UserRef> FindUser(int64_t userRow);

    // Marks every package whose expiry time has passed as expired and queues the events.
    void ExpireDue(int64_t now);

    int CreatePackage(int64_t sender, const PackageSpec& spec, PackageView* out);
    // A package of copies of the project's newest stored file at each remote path, sent to
    // and received by the asking user.
    int CreatePackageFromRemote(int64_t user, const std::string& projectId,
                                const std::vector<std::string>& remotePaths, PackageView* out);
    int AddFiles(int64_t user, int64_t packageRow, const std::vector<FileSpec>& files);
    // All or nothing: every package must exist and be the user's own.
    int DeletePackages(int64_t user, const std::vector<int64_t>& packageRows);
    // A deleted or expired package is still answered, flagged as such.
    int GetPackage(int64_t user, int64_t packageRow, PackageView* out);
    int ResetDownloads(int64_t user, int64_t packageRow);

    // One page (1-based) of a package's files; `total` is the package's file count.
    int ListFiles(int64_t user, int64_t packageRow, Direction direction, int64_t pageNum,
                  int64_t pageSize, int64_t* total, std::vector<FileView>* out);
    // The files among `fileRows` the user may see, in the order asked; others are skipped.
    void GetFiles(int64_t user, const std::vector<int64_t>& fileRows, Direction direction,
                  std::vector<FileView>* out);
    int GetFile(int64_t user, int64_t fileRow, Direction direction, FileView* out);

    // Opens a transfer of one file. Upload: the sender only; `segments` receives every
    // segment not yet uploaded. Download: `segments` receives the asked segments that are
    // uploaded; an empty ask for a fully uploaded file records the download as finished.
    int OpenTransfer(int64_t user, int64_t fileRow, const TransferRequest& request,
                     std::vector<int64_t>* segments);

    // Hands over and forgets the user's queued package events, oldest first.
    std::vector<PackageEvent> TakeEvents(int64_t user);

    std::optional<SegmentRecord> FindSegment(int64_t segmentRow);
    // Sets a segment's upload state; reaching "uploaded" for every segment of a package
    // queues "finished_all" for its sender once.
    int SetUploadState(int64_t segmentRow, int state);
    // Whether every segment of the file but `segmentRow` is uploaded: recording that one
    // would complete the file.
    bool CompletesFile(int64_t segmentRow);
    // The digest a file's record carries: method (0 none, 1 MD5, 2 SHA-1) and text.
    std::pair<int, std::string> FileDigest(int64_t fileRow);
    // Every segment of the file back to "not uploaded", the file unfinished.
    void ReopenFileUpload(int64_t fileRow);

private:
    struct PackageRow {
        int64_t row = 0;
        int64_t sender = 0;
        std::string projectId;
        std::string title;
        std::string notes;
        int64_t createAt = 0;
        int64_t size = 0;
        int64_t filesNum = 0;
        int64_t filesNumFile = 0;
        int64_t filesNumDir = 0;
        int64_t filesNumDirBlank = 0;
        Expiration expiration;
        int64_t finishedAt = 0;
        bool deleted = false;
        bool expired = false;
    };

    std::optional<PackageRow> LoadPackage(int64_t packageRow);
    bool IsReceiver(int64_t packageRow, int64_t user);
    int CheckReadable(int64_t user, const std::optional<PackageRow>& package);
    int64_t InsertPackage(int64_t sender, const PackageSpec& spec, int64_t now);
    int64_t InsertFile(int64_t packageRow, const FileSpec& spec);
    void InsertFiles(int64_t packageRow, const std::vector<FileSpec>& files);
    void AddReceiver(int64_t packageRow, int64_t user, int position);
    void QueueEvent(int64_t user, int64_t packageRow, const char* type, int operation);
    void QueueToAll(const PackageRow& package, const char* type);
    PackageView BuildPackageView(const PackageRow& package);
    Progress SenderProgress(const PackageRow& package);
    Progress ReceiverProgress(int64_t packageRow, int64_t user);
    FileView LoadFileView(int64_t fileRow, Direction direction, int64_t user);
    void FinishFileUploadIfComplete(int64_t fileRow, int64_t now);
    void FinishPackageUploadIfComplete(int64_t packageRow, int64_t now, bool announce);
    void FinishDownloadIfComplete(int64_t packageRow, int64_t user, int64_t now);
    void RemoveStoredBytes(int64_t packageRow);
    std::optional<int64_t> ResolveUser(const std::string& nameOrId);

    const Storage& storage_;
    const uint64_t segmentSize_;
    std::mutex mutex_;
    Database db_;
};

}  // namespace devserver
