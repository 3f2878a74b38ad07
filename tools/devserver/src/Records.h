// Plain records the catalog takes and hands back. Row numbers are the database's; the
// REST layer turns them into ids ("p12") and back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devserver {

enum class Direction { kUpload = 0, kDownload = 1 };

// Upload state of a segment as clients read it: 2 means the sender has uploaded it; 1 that
// its bytes are here and it completes a file whose digest check is still under way.
enum SegmentUploadState { kSegmentNotUploaded = 0, kSegmentChecking = 1, kSegmentUploaded = 2 };

// Kind of a file entry, its "type".
enum FileType { kFileFolder = 0, kFileRegular = 1 };

// A file as a client describes it when it creates or extends a package.
struct FileSpec {
    std::string name;
    int type = kFileFolder;  // FileType
    int mode = 0;
    int composition = 0;
    int64_t size = 0;
    int64_t originSize = 0;
    std::string path;
    std::string absPath;
    std::string remotePath;
    int digestMethod = 0;  // 0 none, 1 MD5, 2 SHA-1
    std::string digest;
    int encryptionType = 0;
    int encryptionBlockSize = 0;
};

struct Expiration {
    int64_t expires = 0;
    int64_t expiresAfterDownload = 0;
    int64_t expiresAt = 0;  // epoch seconds; 0 never
};

struct PackageSpec {
    std::string projectId;
    std::string title;
    std::string notes;
    std::vector<std::string> receivers;  // user names or user ids
    int64_t size = 0;
    int64_t filesNum = 0;
    int64_t filesNumFile = 0;
    int64_t filesNumDir = 0;
    int64_t filesNumDirBlank = 0;
    std::vector<FileSpec> files;
    Expiration expiration;

    // Adds a file's size and kind to the counts.
    void Count(const FileSpec& file) {
        size += file.size;
        ++filesNum;
        if (file.type == kFileRegular) {
            ++filesNumFile;
        } else {
            ++filesNumDir;
        }
    }
};

struct UserRef {
    int64_t row = 0;
    std::string name;
};

// One user's part in a package or a file: 0 not started, 1 under way, 2 finished.
struct Progress {
    int64_t startTime = 0;
    int64_t finishTime = 0;
    int64_t finishSize = 0;
    int64_t finishTimes = 0;
    int state = 0;
};

struct Participant {
    UserRef user;
    Progress progress;
};

struct PackageView {
    int64_t row = 0;
    std::string projectId;
    std::string projectName;
    std::string title;
    std::string notes;
    int64_t createAt = 0;
    int64_t size = 0;
    int64_t filesNum = 0;
    int64_t filesNumFile = 0;
    int64_t filesNumDir = 0;
    int64_t filesNumDirBlank = 0;
    Expiration expiration;
    bool deleted = false;
    bool expired = false;
    Participant sender;
    std::vector<Participant> receivers;  // in the order the creator gave them
};

struct SegmentView {
    int64_t row = 0;
    int index = 0;
    int64_t offset = 0;
    int64_t size = 0;
    int uploadState = 0;
};

struct FileView {
    int64_t row = 0;
    int64_t packageRow = 0;
    std::string projectId;
    FileSpec spec;
    Progress progress;  // the sender's upload, or the asking user's download
    std::vector<SegmentView> segments;
};

// What a transfer-session request asks for.
struct TransferRequest {
    Direction direction = Direction::kUpload;
    std::vector<int64_t> segments;  // segment rows the client wants to move
    bool reset = false;
};

struct PackageEvent {
    int64_t packageRow = 0;
    std::string projectId;
    std::string type;   // "new", "finished_all", "deleted", "expired"
    int operation = 0;  // 1 the user's upload side, 2 the user's download side
};

// A segment as the protocol peers see it.
struct SegmentRecord {
    int64_t row = 0;
    int64_t fileRow = 0;
    int64_t offset = 0;
    int64_t size = 0;
    int uploadState = 0;
    bool packageActive = false;  // neither deleted nor expired
    int encryptionType = 0;      // the file's: the cipher its transfers use
};

}  // namespace devserver
