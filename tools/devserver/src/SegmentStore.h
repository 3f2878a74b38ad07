// What the protocol peers (UDP and WebSocket) need of the server: a transfer is named by a
// Segment_ID; the peer looks the segment up, checks the client's authentication value,
// reads or writes the segment's bytes inside the stored file, keeps its resume bitmap
// beside it, and marks the segment uploaded when an upload completes.
//
// Names come from the wire: they are only ever looked up, never joined to a path. Every
// function may be called from any thread; the store keeps no per-transfer state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Catalog.h"
#include "DigestChecks.h"
#include "Storage.h"

namespace devserver {

// An open view of one segment's bytes, or of one resume bitmap. Offsets count from the
// segment's first byte; segment data never reaches past the segment's end. Not
// thread-safe: one user at a time. Closes its descriptor when destroyed.
class SegmentFile {
public:
    SegmentFile(int fd, int64_t base, int64_t limit);  // limit < 0: unbounded (bitmaps)
    ~SegmentFile();
    SegmentFile(const SegmentFile&) = delete;
    SegmentFile& operator=(const SegmentFile&) = delete;

    // Bytes done, 0 at the end, -1 on failure. Reads and writes stop at the limit. The
    // position is left after the bytes done (unchanged on failure), as the protocol expects.
    int64_t ReadAt(int64_t offset, void* buffer, size_t length);
    int64_t WriteAt(int64_t offset, const void* data, size_t length);
    // Sequential access from a position kept by the object (starts at 0).
    int64_t Read(void* buffer, size_t length);
    int64_t Write(const void* data, size_t length);
    // Absolute position from the segment's start; -1 outside [0, limit].
    int Seek(int64_t offset);
    int64_t Position() const { return position_; }

private:
    int64_t Clamp(int64_t offset, size_t length) const;
    // Leaves the position after `done` bytes from `offset`; answers `done`.
    int64_t Moved(int64_t offset, int64_t done);

    int fd_;
    int64_t base_;
    int64_t limit_;
    int64_t position_ = 0;
};

// What a transfer name refers to: a segment's data, or that segment's resume bitmap
// (a dot, the Segment_ID, ".rbm").
struct TransferTarget {
    SegmentRecord segment;
    bool resumeFile = false;
};

class SegmentStore {
public:
    // digestCheckDelayMs: tests only, a wait before each whole-file digest check.
    SegmentStore(Catalog& catalog, const Storage& storage, std::string salt,
                 int64_t digestCheckDelayMs = 0);

    // The segment (or its resume bitmap) a transfer name refers to; none for a name that
    // names no segment of a live package.
    std::optional<TransferTarget> Resolve(const std::string& transferName);
    // True when `data` holds exactly the authentication value of the segment.
    bool CheckAuth(const std::string& segmentId, const void* data, size_t length) const;

    // The segment's bytes for receiving an upload (created when missing); none when the
    // segment is already uploaded or the file cannot be opened.
    std::unique_ptr<SegmentFile> OpenForUpload(const SegmentRecord& segment);
    // The segment's bytes as stored, read-only; none when nothing is stored. Whether they
    // may be sent is the caller's to decide (only an uploaded segment's may).
    std::unique_ptr<SegmentFile> OpenStored(const SegmentRecord& segment);

    // Resume bitmap of the receiving side: read, or written from empty.
    std::unique_ptr<SegmentFile> OpenResume(const SegmentRecord& segment, bool write);
    // Size in bytes of the bitmap, -1 when there is none.
    int64_t ResumeSize(const SegmentRecord& segment) const;
    void RemoveResume(const SegmentRecord& segment) const;

    // Records a segment whose every byte is stored; may announce the package as fully
    // uploaded. The segment that completes a file whose record carries a digest is only
    // handed to the file's digest check, which returns at once: the segment reads as not
    // uploaded until the check has found the stored file matching, and then is recorded;
    // a file that does not match has every segment taken back, to be sent again. True
    // once recorded or handed to a check.
    bool MarkUploaded(const SegmentRecord& segment);
    // Ends the digest checks after those still queued (DigestChecks::Stop).
    void StopDigestChecks();

    // The handshake status peers answer instead of accepting (0: accept). A refusal set
    // with a count is used that many times, one per call.
    int TakeHandshakeRefusal();
    void SetHandshakeRefusal(int status, int count);  // count < 0: until changed

private:
    // Hands the completing segment to its file's digest check; false when the file's
    // record carries no digest to check.
    bool CheckBeforeRecording(const SegmentRecord& segment);
    // The end of a check, on the checking thread.
    void Checked(const DigestCheck& check, const std::string& stored);

    Catalog& catalog_;
    const Storage& storage_;
    const std::string salt_;
    std::mutex recordMutex_;
    std::set<int64_t> checking_;  // file rows under check; under recordMutex_
    std::mutex refusalMutex_;
    int refusalStatus_ = 0;
    int refusalCount_ = 0;
    // Last: its thread ends before the members it uses.
    DigestChecks checks_;
};

}  // namespace devserver
