// Files and segments: reading, transfer sessions, upload states and completion.
#include <algorithm>
#include <ctime>

#include "Catalog.h"
#include "ServerErrno.h"

namespace devserver {

// Throws when the row is missing, so callers first look the file up under the same lock. The
// direction chooses whose progress is shown: for an upload it is the file's own and the user is
// ignored, for a download it is that user's.
FileView Catalog::LoadFileView(int64_t fileRow, Direction direction, int64_t user) {
    Statement select(db_,
                     "SELECT f.package, p.project_id, f.name, f.type, f.mode, f.composition,"
                     " f.size, f.origin_size, f.path, f.abs_path, f.remote_path, f.digest_method,"
                     " f.digest, f.encryption_type, f.encryption_block_size, f.upload_start,"
                     " f.upload_finish FROM files f JOIN packages p ON p.id = f.package"
                     " WHERE f.id = ?");
    select.Bind(1, fileRow);
    if (!select.Step()) throw DbError("file row vanished");
    FileView view;
    view.row = fileRow;
    view.packageRow = select.Int(0);
    view.projectId = select.Text(1);
    FileSpec& spec = view.spec;
    spec.name = select.Text(2);
    spec.type = static_cast<int>(select.Int(3));
    spec.mode = static_cast<int>(select.Int(4));
    spec.composition = static_cast<int>(select.Int(5));
    spec.size = select.Int(6);
    spec.originSize = select.Int(7);
    spec.path = select.Text(8);
    spec.absPath = select.Text(9);
    spec.remotePath = select.Text(10);
    spec.digestMethod = static_cast<int>(select.Int(11));
    spec.digest = select.Text(12);
    spec.encryptionType = static_cast<int>(select.Int(13));
    spec.encryptionBlockSize = static_cast<int>(select.Int(14));

    if (direction == Direction::kUpload) {
        view.progress.startTime = select.Int(15);
        view.progress.finishTime = select.Int(16);
        // Gives 2 once finished, otherwise the comparison itself as 0 or 1: a start of 100 with no
        // finish gives 1.
        view.progress.state = view.progress.finishTime > 0 ? 2 : view.progress.startTime > 0;
    } else {
        Statement download(db_,
                           "SELECT state, start_time, finish_time FROM downloads"
                           " WHERE file = ? AND user = ?");
        download.Bind(1, fileRow).Bind(2, user);
        // A user who has not begun this file has no row here, and the progress keeps its defaults.
        if (download.Step()) {
            view.progress.state = static_cast<int>(download.Int(0));
            view.progress.startTime = download.Int(1);
            view.progress.finishTime = download.Int(2);
        }
    }

    // The order by idx carries over to OpenTransfer, which hands out the segments of an upload in
    // this order.
    Statement segments(db_,
                       "SELECT id, idx, seg_offset, size, upload_state FROM segments"
                       " WHERE file = ? ORDER BY idx");
    segments.Bind(1, fileRow);
    while (segments.Step()) {
        view.segments.push_back({segments.Int(0), static_cast<int>(segments.Int(1)),
                                 segments.Int(2), segments.Int(3),
                                 static_cast<int>(segments.Int(4))});
    }
    return view;
}

// Files are appended to `out`, which is not cleared first. When access is refused, neither `out`
// nor `total` is touched.
int Catalog::ListFiles(int64_t user, int64_t packageRow, Direction direction, int64_t pageNum,
                       int64_t pageSize, int64_t* total, std::vector<FileView>* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    int result = CheckReadable(user, LoadPackage(packageRow));
    if (result != SRV_OK) return result;
    Statement count(db_, "SELECT COUNT(*) FROM files WHERE package = ?");
    count.Bind(1, packageRow);
    count.Step();
    *total = count.Int(0);
    // A fixed order by id keeps pages from overlapping. Page 3 with 50 files a page skips (3 - 1)
    // * 50 = 100 rows; a page past the end gives no files but still succeeds.
    Statement page(db_, "SELECT id FROM files WHERE package = ? ORDER BY id LIMIT ? OFFSET ?");
    page.Bind(1, packageRow).Bind(2, pageSize).Bind(3, (pageNum - 1) * pageSize);
    std::vector<int64_t> rows;
    while (page.Step()) rows.push_back(page.Int(0));
    for (int64_t row : rows) out->push_back(LoadFileView(row, direction, user));
    return SRV_OK;
}

void Catalog::GetFiles(int64_t user, const std::vector<int64_t>& fileRows, Direction direction,
                       std::vector<FileView>* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each id is checked on its own, as the files may belong to different packages. An id asked
    // for twice is answered twice.
    for (int64_t row : fileRows) {
        Statement owner(db_, "SELECT package FROM files WHERE id = ?");
        owner.Bind(1, row);
        if (!owner.Step()) continue;
        if (CheckReadable(user, LoadPackage(owner.Int(0))) != SRV_OK) continue;
        out->push_back(LoadFileView(row, direction, user));
    }
}

int Catalog::GetFile(int64_t user, int64_t fileRow, Direction direction, FileView* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement owner(db_, "SELECT package FROM files WHERE id = ?");
    owner.Bind(1, fileRow);
    if (!owner.Step()) return SRV_E_FILE_NOT_FOUND;
    int result = CheckReadable(user, LoadPackage(owner.Int(0)));
    // The caller asked about a file, so a deleted package is reported as a missing file. A refusal
    // for lack of rights passes through unchanged.
    if (result == SRV_E_PACKAGE_NOT_FOUND) return SRV_E_FILE_NOT_FOUND;
    if (result != SRV_OK) return result;
    *out = LoadFileView(fileRow, direction, user);
    return SRV_OK;
}

// All refusals come before the transaction starts, so a refused call writes nothing and leaves
// `segments` as it was. After that an upload lists what is still missing, while a download lists
// what can be fetched and records how far the user has got.
int Catalog::OpenTransfer(int64_t user, int64_t fileRow, const TransferRequest& request,
                          std::vector<int64_t>* segments) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement owner(db_, "SELECT package FROM files WHERE id = ?");
    owner.Bind(1, fileRow);
    if (!owner.Step()) return SRV_E_FILE_NOT_FOUND;
    std::optional<PackageRow> package = LoadPackage(owner.Int(0));
    int result = CheckReadable(user, package);
    if (result == SRV_E_PACKAGE_NOT_FOUND) return SRV_E_FILE_NOT_FOUND;
    if (result != SRV_OK) return result;
    // CheckReadable also lets receivers through, so the right to upload needs this test of its
    // own.
    if (request.direction == Direction::kUpload && package->sender != user) {
        return SRV_E_FORBIDDEN;
    }
    // Needed here because CheckReadable accepts expired packages; deleted ones have already been
    // turned away.
    if (package->expired) return SRV_E_PACKAGE_EXPIRED;

    FileView file = LoadFileView(fileRow, request.direction, user);
    std::vector<int64_t> uploaded;
    for (const SegmentView& segment : file.segments) {
        if (segment.uploadState == kSegmentUploaded) uploaded.push_back(segment.row);
    }
    auto belongs = [&file](int64_t row) {
        return std::any_of(file.segments.begin(), file.segments.end(),
                           [row](const SegmentView& s) { return s.row == row; });
    };
    // One foreign segment refuses the whole request: for a file with segments 11 and 12, asking
    // for 11 and 30 fails. An empty request passes, since all_of is true for an empty range.
    if (!std::all_of(request.segments.begin(), request.segments.end(), belongs)) {
        return SRV_E_SEGMENT_NOT_FOUND;
    }

    // Read once, so the times written by this call agree with each other.
    const int64_t now = time(nullptr);
    Transaction transaction(db_);
    if (request.direction == Direction::kUpload) {
        // The test for upload_start = 0 keeps the first start time when a transfer is opened again
        // to resume.
        Statement start(db_, "UPDATE files SET upload_start = ? WHERE id = ? AND upload_start = 0");
        start.Bind(1, now).Bind(2, fileRow).Run();
        // The server decides: every segment it does not hold yet, whatever the client asked.
        for (const SegmentView& segment : file.segments) {
            if (segment.uploadState != kSegmentUploaded) segments->push_back(segment.row);
        }
        // A file with no segments gets no SetUploadState call, so opening its transfer is what
        // marks it as finished.
        FinishFileUploadIfComplete(fileRow, now);
        FinishPackageUploadIfComplete(package->row, now, true);
    } else {
        // Removing the row lets the insert below record a new start time; with the old row in
        // place its start time would be kept.
        if (request.reset) {
            Statement reset(db_, "DELETE FROM downloads WHERE file = ? AND user = ?");
            reset.Bind(1, fileRow).Bind(2, user).Run();
        }
        for (int64_t row : request.segments) {
            // Asked segments the server does not hold yet are left out without an error. If 11, 12
            // and 13 are asked for and 12 is not uploaded, the client gets 11 and 13.
            if (std::find(uploaded.begin(), uploaded.end(), row) != uploaded.end()) {
                segments->push_back(row);
            }
        }
        // An empty ask is how a client says it holds the whole file.
        const bool complete = request.segments.empty() && uploaded.size() == file.segments.size();
        // An empty ask for a file that is not fully uploaded writes nothing, so it does not count
        // as a started download. A file with no segments is complete at once, as 0 equals 0.
        if (!request.segments.empty() || complete) {
            // The first start time survives later asks: started at 100 and asked again at 150, it
            // stays 100. State and finish time are overwritten, so fetching segments of a finished
            // file puts it back to state 1 until the next empty ask.
            Statement progress(db_,
                               "INSERT INTO downloads(file, user, state, start_time, finish_time)"
                               " VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(file, user) DO UPDATE SET"
                               " state = ?3, start_time = CASE WHEN start_time = 0 THEN ?4"
                               " ELSE start_time END, finish_time = ?5");
            progress.Bind(1, fileRow)
                .Bind(2, user)
                .Bind(3, complete ? 2 : 1)
                .Bind(4, now)
                .Bind(5, complete ? now : 0)
                .Run();
        }
        // Has to follow the write above, because it reads the downloads row just set to 2.
        if (complete) FinishDownloadIfComplete(package->row, user, now);
    }
    transaction.Commit();
    return SRV_OK;
}

// The test and the change are one UPDATE, so it may be called at any time and does nothing while a
// segment is missing. A finish time already set is kept. The 2 in the SQL has to agree with
// kSegmentUploaded.
void Catalog::FinishFileUploadIfComplete(int64_t fileRow, int64_t now) {
    Statement finish(db_,
                     "UPDATE files SET upload_finish = ?1,"
                     " upload_start = CASE WHEN upload_start = 0 THEN ?1 ELSE upload_start END"
                     " WHERE id = ?2 AND upload_finish = 0 AND NOT EXISTS"
                     " (SELECT 1 FROM segments WHERE file = ?2 AND upload_state != 2)");
    finish.Bind(1, now).Bind(2, fileRow).Run();
}

// A package is fully uploaded when no segment of it is missing; files without data carry
// none, so the check also runs when their transfer is opened.
void Catalog::FinishPackageUploadIfComplete(int64_t packageRow, int64_t now, bool announce) {
    // Looks at the segments, not at upload_finish of the files, so it does not depend on the files
    // being marked first. The test for finished_at = 0 lets it match a package once.
    Statement finish(db_,
                     "UPDATE packages SET finished_at = ?1"
                     " WHERE id = ?2 AND finished_at = 0 AND deleted = 0 AND NOT EXISTS"
                     " (SELECT 1 FROM segments s JOIN files f ON f.id = s.file"
                     "   WHERE f.package = ?2 AND s.upload_state != 2)");
    finish.Bind(1, now).Bind(2, packageRow).Run();
    // Changes() has to refer to the UPDATE above, so no other write may come between them. It is 0
    // while segments are missing and 1 on the call that finishes the package, which queues the
    // event a single time. That match also means LoadPackage finds the row.
    if (announce && db_.Changes() > 0) {
        QueueEvent(LoadPackage(packageRow)->sender, packageRow, "finished_all", 1);
    }
}

void Catalog::FinishDownloadIfComplete(int64_t packageRow, int64_t user, int64_t now) {
    // The LEFT JOIN keeps files this user has not touched; their missing state becomes 0 and
    // blocks the finish, where a plain join would overlook them. The count is raised, not set, so
    // downloading everything again after a reset takes it from 1 to 2. A sender who is not a
    // receiver has no row here, and nothing changes.
    Statement finish(db_,
                     "UPDATE receivers SET finish_time = ?1, finish_times = finish_times + 1"
                     " WHERE package = ?2 AND user = ?3 AND NOT EXISTS"
                     " (SELECT 1 FROM files f LEFT JOIN downloads d"
                     "   ON d.file = f.id AND d.user = ?3"
                     "   WHERE f.package = ?2 AND COALESCE(d.state, 0) != 2)");
    finish.Bind(1, now).Bind(2, packageRow).Bind(3, user).Run();
}

// Segments of deleted or expired packages are returned too, with packageActive false, and the
// caller decides. The record is a copy from the moment of the call: the lock is released on
// return, so the upload state may change afterwards.
std::optional<SegmentRecord> Catalog::FindSegment(int64_t segmentRow) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement select(db_,
                     "SELECT s.file, s.seg_offset, s.size, s.upload_state, p.deleted, p.expired,"
                     " f.encryption_type FROM segments s JOIN files f ON f.id = s.file"
                     " JOIN packages p ON p.id = f.package WHERE s.id = ?");
    select.Bind(1, segmentRow);
    if (!select.Step()) return std::nullopt;
    SegmentRecord record;
    record.row = segmentRow;
    record.fileRow = select.Int(0);
    record.offset = select.Int(1);
    record.size = select.Int(2);
    record.uploadState = static_cast<int>(select.Int(3));
    record.packageActive = select.Int(4) == 0 && select.Int(5) == 0;
    record.encryptionType = static_cast<int>(select.Int(6));
    return record;
}

int Catalog::SetUploadState(int64_t segmentRow, int state) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement owner(db_,
                    "SELECT s.file, f.package FROM segments s JOIN files f ON f.id = s.file"
                    " WHERE s.id = ?");
    owner.Bind(1, segmentRow);
    if (!owner.Step()) return SRV_E_SEGMENT_NOT_FOUND;
    const int64_t fileRow = owner.Int(0);
    const int64_t packageRow = owner.Int(1);
    const int64_t now = time(nullptr);

    Transaction transaction(db_);
    // Must run before the completion checks, which read this segment's new state from the table.
    Statement update(db_, "UPDATE segments SET upload_state = ? WHERE id = ?");
    update.Bind(1, state).Bind(2, segmentRow).Run();
    if (state == kSegmentUploaded) {
        FinishFileUploadIfComplete(fileRow, now);
        FinishPackageUploadIfComplete(packageRow, now, true);
    } else {
        // With a segment no longer uploaded, the file cannot stay finished. Clearing the time also
        // lets FinishFileUploadIfComplete set a new one later, since it only matches 0. The
        // package's finished_at is left alone, so "finished_all" is not queued again.
        Statement reopen(db_, "UPDATE files SET upload_finish = 0 WHERE id = ?");
        reopen.Bind(1, fileRow).Run();
    }
    transaction.Commit();
    return SRV_OK;
}

// Leaves the segment's own state out of the count. With states 2, 2 and 1, asking about the third
// gives true, while asking about the first gives false because the third is still missing.
bool Catalog::CompletesFile(int64_t segmentRow) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement others(db_,
                     "SELECT COUNT(*) FROM segments WHERE id != ?1 AND upload_state != 2"
                     " AND file = (SELECT file FROM segments WHERE id = ?1)");
    others.Bind(1, segmentRow);
    return others.Step() && others.Int(0) == 0;
}

std::pair<int, std::string> Catalog::FileDigest(int64_t fileRow) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement select(db_, "SELECT digest_method, digest FROM files WHERE id = ?");
    select.Bind(1, fileRow);
    // An unknown file is answered like one without a digest: method 0 and empty text.
    if (!select.Step()) return {0, std::string()};
    return {static_cast<int>(select.Int(0)), select.Text(1)};
}

// Both updates share one transaction, so no file is left marked as finished with its segments
// reset. The next OpenTransfer for upload then lists every segment again.
void Catalog::ReopenFileUpload(int64_t fileRow) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(db_);
    Statement segments(db_, "UPDATE segments SET upload_state = 0 WHERE file = ?");
    segments.Bind(1, fileRow).Run();
    Statement file(db_, "UPDATE files SET upload_finish = 0 WHERE id = ?");
    file.Bind(1, fileRow).Run();
    transaction.Commit();
}

}  // namespace devserver
