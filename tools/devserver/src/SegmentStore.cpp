/*
 * Turns transfer names into catalog segments, opens bounded views of their stored bytes, and
 * records finished uploads. A transfer goes through Resolve, whose SegmentRecord then feeds the
 * open functions; the SegmentFile they return adds the segment's offset to each access, so callers
 * count from zero. MarkUploaded either records a segment at once or, through CheckBeforeRecording,
 * queues a digest check whose result comes back to Checked on another thread. Both ends take
 * recordMutex_, which guards checking_ and keeps the state changes of one file in order.
 */
#include "SegmentStore.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "Ids.h"
#include "SegmentAuth.h"
#include "ServerErrno.h"
#include "StoredDigest.h"

namespace devserver {

SegmentFile::SegmentFile(int fd, int64_t base, int64_t limit)
    : fd_(fd), base_(base), limit_(limit) {}

SegmentFile::~SegmentFile() {
    close(fd_);
}

// With a limit of 100, 20 bytes at offset 90 become 10, and offset 100 gives 0, which callers see
// as the end. A negative offset gives -1, since adding it to base_ would reach the bytes before
// the segment.
int64_t SegmentFile::Clamp(int64_t offset, size_t length) const {
    if (offset < 0) return -1;
    if (limit_ < 0) return static_cast<int64_t>(length);
    if (offset >= limit_) return 0;
    return std::min<int64_t>(static_cast<int64_t>(length), limit_ - offset);
}

// Counts from the offset of the call, not from the old position, so ReadAt and WriteAt also move
// the point where the next Read or Write goes on: 10 bytes at offset 50 leave it at 60.
int64_t SegmentFile::Moved(int64_t offset, int64_t done) {
    if (done >= 0) position_ = offset + done;
    return done;
}

int64_t SegmentFile::ReadAt(int64_t offset, void* buffer, size_t length) {
    int64_t wanted = Clamp(offset, length);
    if (wanted <= 0) return Moved(offset, wanted);
    ssize_t done;
    do {
        // pread leaves the descriptor's own offset alone; position_ is the only position kept. One
        // call may return fewer bytes than wanted, and the caller gets that count.
        done = pread(fd_, buffer, static_cast<size_t>(wanted), base_ + offset);
    } while (done < 0 && errno == EINTR);
    return Moved(offset, done);
}

// Unlike ReadAt, goes on after a short write until the clamped length is stored, so a smaller
// count means the limit or a failure.
int64_t SegmentFile::WriteAt(int64_t offset, const void* data, size_t length) {
    int64_t wanted = Clamp(offset, length);
    if (wanted <= 0) return Moved(offset, wanted);
    const char* bytes = static_cast<const char*>(data);
    int64_t written = 0;
    while (written < wanted) {
        ssize_t done = pwrite(fd_, bytes + written, static_cast<size_t>(wanted - written),
                              base_ + offset + written);
        if (done < 0 && errno == EINTR) continue;
        // Bytes already stored are reported rather than lost behind a -1. A zero result ends the
        // loop too, which would otherwise never advance.
        if (done <= 0) return Moved(offset, written > 0 ? written : -1);
        written += done;
    }
    return Moved(offset, written);
}

int64_t SegmentFile::Read(void* buffer, size_t length) {
    return ReadAt(position_, buffer, length);
}

int64_t SegmentFile::Write(const void* data, size_t length) {
    return WriteAt(position_, data, length);
}

int SegmentFile::Seek(int64_t offset) {
    // The limit itself is a valid position: a read there answers 0, the end.
    if (offset < 0 || (limit_ >= 0 && offset > limit_)) return -1;
    position_ = offset;
    return 0;
}

SegmentStore::SegmentStore(Catalog& catalog, const Storage& storage, std::string salt,
                           int64_t digestCheckDelayMs)
    : catalog_(catalog),
      storage_(storage),
      salt_(std::move(salt)),
      checks_(
          [this](const DigestCheck& check, const std::string& stored) { Checked(check, stored); },
          digestCheckDelayMs) {}

std::optional<TransferTarget> SegmentStore::Resolve(const std::string& transferName) {
    static const std::string kResumePrefix = ".";
    static const std::string kResumeSuffix = ".rbm";
    std::string segmentId = transferName;
    bool resume = false;
    // The strict comparison leaves at least one character for the ID: ".x.rbm" yields "x", while
    // ".rbm" is parsed whole as a segment ID.
    if (transferName.size() > kResumePrefix.size() + kResumeSuffix.size() &&
        transferName.compare(0, kResumePrefix.size(), kResumePrefix) == 0 &&
        transferName.compare(transferName.size() - kResumeSuffix.size(), kResumeSuffix.size(),
                             kResumeSuffix) == 0) {
        segmentId =
            transferName.substr(kResumePrefix.size(),
                                transferName.size() - kResumePrefix.size() - kResumeSuffix.size());
        resume = true;
    }
    std::optional<int64_t> row = ParseId(IdKind::kSegment, segmentId);
    if (!row) return std::nullopt;
    std::optional<SegmentRecord> segment;
    try {
        segment = catalog_.FindSegment(*row);
    } catch (const std::exception& error) {
        // A catalog failure is logged and then looks to the peer like an unknown name, so the
        // exception does not reach the transfer code.
        fprintf(stderr, "nrx-devserver: segment lookup failed: %s\n", error.what());
        return std::nullopt;
    }
    if (!segment || !segment->packageActive) return std::nullopt;
    return TransferTarget{*segment, resume};
}

bool SegmentStore::CheckAuth(const std::string& segmentId, const void* data, size_t length) const {
    const std::string expected = SegmentAuthValue(segmentId, salt_);
    // The lengths are compared first because CRYPTO_memcmp reads `length` bytes from both buffers.
    // Its running time does not depend on where they differ.
    return length == expected.size() && CRYPTO_memcmp(expected.data(), data, length) == 0;
}

namespace {

std::unique_ptr<SegmentFile> OpenAt(const std::string& path, int flags, int64_t base,
                                    int64_t limit) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    return std::make_unique<SegmentFile>(fd, base, limit);
}

}  // namespace

std::unique_ptr<SegmentFile> SegmentStore::OpenForUpload(const SegmentRecord& segment) {
    if (segment.uploadState == kSegmentUploaded) return nullptr;
    // No O_TRUNC here: the file holds its other segments too, and truncating it would wipe what
    // they and an interrupted upload have stored.
    return OpenAt(storage_.FilePath(segment.fileRow), O_RDWR | O_CREAT, segment.offset,
                  segment.size);
}

std::unique_ptr<SegmentFile> SegmentStore::OpenStored(const SegmentRecord& segment) {
    return OpenAt(storage_.FilePath(segment.fileRow), O_RDONLY, segment.offset, segment.size);
}

std::unique_ptr<SegmentFile> SegmentStore::OpenResume(const SegmentRecord& segment, bool write) {
    const int flags = write ? (O_RDWR | O_CREAT | O_TRUNC) : O_RDONLY;
    // A bitmap has a file of its own, so it starts at 0 and has no limit.
    return OpenAt(storage_.ResumePath(segment.row), flags, 0, -1);
}

int64_t SegmentStore::ResumeSize(const SegmentRecord& segment) const {
    struct stat info;
    if (stat(storage_.ResumePath(segment.row).c_str(), &info) != 0) return -1;
    return info.st_size;
}

void SegmentStore::RemoveResume(const SegmentRecord& segment) const {
    storage_.RemoveResume(segment.row);
}

bool SegmentStore::MarkUploaded(const SegmentRecord& segment) {
    // One record at a time: the segment that completes a file is the one that checks it.
    std::lock_guard<std::mutex> lock(recordMutex_);
    try {
        // The row is read again under the lock, since the caller's record may date from before
        // another thread changed the state.
        const std::optional<SegmentRecord> now = catalog_.FindSegment(segment.row);
        if (!now) return false;
        if (now->uploadState == kSegmentUploaded) return true;
        // The check under way records it (a WebSocket upload reports its end again).
        if (checking_.count(segment.fileRow) != 0) return true;
        if (catalog_.CompletesFile(segment.row) && CheckBeforeRecording(segment)) return true;
        return catalog_.SetUploadState(segment.row, kSegmentUploaded) == SRV_OK;
    } catch (const std::exception& error) {
        fprintf(stderr, "nrx-devserver: marking a segment uploaded failed: %s\n", error.what());
        return false;
    }
}

void SegmentStore::StopDigestChecks() {
    checks_.Stop();
}

bool SegmentStore::CheckBeforeRecording(const SegmentRecord& segment) {
    auto [method, digest] = catalog_.FileDigest(segment.fileRow);
    // Without a usable digest the caller records the segment directly.
    if ((method != kDigestMd5 && method != kDigestSha1) || digest.empty()) return false;
    // The caller holds recordMutex_, and Checked takes it as well, so even a check that ends at
    // once waits until checking_ and the checking state below are written.
    if (!checks_.Queue(DigestCheck{segment.fileRow, segment.row, storage_.FilePath(segment.fileRow),
                                   method, std::move(digest)})) {
        // MarkUploaded catches this and answers false, leaving the segment unrecorded.
        throw std::runtime_error("the digest checks have stopped");
    }
    checking_.insert(segment.fileRow);
    // Its sender sees the check under way, and waits for it however long it takes.
    catalog_.SetUploadState(segment.row, kSegmentChecking);
    return true;
}

void SegmentStore::Checked(const DigestCheck& check, const std::string& stored) {
    std::lock_guard<std::mutex> lock(recordMutex_);
    // Erased before the catalog calls, so that a failure in them does not leave the file looking
    // under check, which would make MarkUploaded skip its segments.
    checking_.erase(check.fileRow);
    try {
        // Hex digits may differ in case between the record and the computed digest. An empty
        // `stored` cannot match, because no empty digest is queued.
        if (strcasecmp(stored.c_str(), check.digest.c_str()) == 0) {
            catalog_.SetUploadState(check.segmentRow, kSegmentUploaded);
            return;
        }
        fprintf(stderr,
                "nrx-devserver: the stored bytes of file row %lld do not match its digest %s (%s);"
                " its segments are taken again\n",
                static_cast<long long>(check.fileRow), check.digest.c_str(),
                stored.empty() ? "unreadable" : stored.c_str());
        // The file is taken again whole: which segment is wrong cannot be told.
        catalog_.ReopenFileUpload(check.fileRow);
    } catch (const std::exception& error) {
        fprintf(stderr, "nrx-devserver: recording a digest check failed: %s\n", error.what());
    }
}

int SegmentStore::TakeHandshakeRefusal() {
    std::lock_guard<std::mutex> lock(refusalMutex_);
    if (refusalStatus_ == 0 || refusalCount_ == 0) return 0;
    // A negative count is never reduced and so lasts until changed. With status 5 and count 2, two
    // calls answer 5 and the third answers 0.
    if (refusalCount_ > 0) --refusalCount_;
    return refusalStatus_;
}

void SegmentStore::SetHandshakeRefusal(int status, int count) {
    std::lock_guard<std::mutex> lock(refusalMutex_);
    refusalStatus_ = status;
    refusalCount_ = count;
}

}  // namespace devserver
