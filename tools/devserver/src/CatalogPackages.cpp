// Packages: creation, extension, deletion, reading and the download reset.
#include <algorithm>
#include <ctime>

#include "Catalog.h"
#include "ServerErrno.h"

namespace devserver {

// Adds the file row and, for a regular file with data, its segment rows. CreatePackage and
// AddFiles reach it through InsertFiles, CreatePackageFromRemote calls it directly. It neither
// locks nor opens a transaction: all three callers hold mutex_ and have a Transaction open, so a
// file and its segments are committed together.
int64_t Catalog::InsertFile(int64_t packageRow, const FileSpec& spec) {
    Statement insert(db_,
                     "INSERT INTO files(package, name, type, mode, composition, size, origin_size,"
                     " path, abs_path, remote_path, digest_method, digest, encryption_type,"
                     " encryption_block_size) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.Bind(1, packageRow)
        .Bind(2, spec.name)
        .Bind(3, spec.type)
        .Bind(4, spec.mode)
        .Bind(5, spec.composition)
        .Bind(6, spec.size)
        .Bind(7, spec.originSize)
        .Bind(8, spec.path)
        .Bind(9, spec.absPath)
        .Bind(10, spec.remotePath)
        .Bind(11, spec.digestMethod)
        .Bind(12, spec.digest)
        .Bind(13, spec.encryptionType)
        .Bind(14, spec.encryptionBlockSize)
        .Run();
    // Read the row number before the segment inserts below, since each of them changes what
    // LastInsertId returns.
    int64_t fileRow = db_.LastInsertId();
    // A rolled-back insert may have left bytes under a row number that is now handed out
    // again; a new file starts with none.
    storage_.RemoveFile(fileRow);

    // Only a regular file with data is cut into segments; folders and empty files have none.
    if (spec.type == kFileRegular && spec.size > 0) {
        Statement segment(db_,
                          "INSERT INTO segments(file, idx, seg_offset, size) VALUES(?, ?, ?, ?)");
        // The step must be above zero, or the loop below would not end.
        const int64_t step = static_cast<int64_t>(segmentSize_);
        int index = 0;
        // With a segment size of 10, a file of 25 bytes gets segments 0, 1 and 2 at offsets 0, 10
        // and 20, sized 10, 10 and 5. A file of exactly 20 bytes gets two, because the loop ends
        // when the offset reaches the size.
        for (int64_t offset = 0; offset < spec.size; offset += step, ++index) {
            // One prepared statement serves the whole loop, so it has to be reset before new
            // values are bound.
            segment.Reset();
            segment.Bind(1, fileRow)
                .Bind(2, index)
                .Bind(3, offset)
                .Bind(4, std::min(step, spec.size - offset))
                .Run();
            // Resume data is kept by segment row number, so a new segment drops whatever is stored
            // under its number, as the file row does above.
            storage_.RemoveResume(db_.LastInsertId());
        }
    }
    return fileRow;
}

// Writes only the package row. The counters and sizes are taken from the spec as given, not
// computed from its files, so a caller that builds its own spec has to fill them first. The caller
// also passes the time, which lets one operation use a single timestamp throughout.
int64_t Catalog::InsertPackage(int64_t sender, const PackageSpec& spec, int64_t now) {
    Statement insert(db_,
                     "INSERT INTO packages(project_id, sender, title, notes, create_at, size,"
                     " files_num, files_num_file, files_num_dir, files_num_dir_blank, expires,"
                     " expires_after_download, expires_at)"
                     " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.Bind(1, spec.projectId)
        .Bind(2, sender)
        .Bind(3, spec.title)
        .Bind(4, spec.notes)
        .Bind(5, now)
        .Bind(6, spec.size)
        .Bind(7, spec.filesNum)
        .Bind(8, spec.filesNumFile)
        .Bind(9, spec.filesNumDir)
        .Bind(10, spec.filesNumDirBlank)
        .Bind(11, spec.expiration.expires)
        .Bind(12, spec.expiration.expiresAfterDownload)
        .Bind(13, spec.expiration.expiresAt)
        .Run();
    return db_.LastInsertId();
}

// A receiver hears of the package at its next keep-alive.
void Catalog::AddReceiver(int64_t packageRow, int64_t user, int position) {
    Statement insert(db_, "INSERT INTO receivers(package, user, position) VALUES(?, ?, ?)");
    insert.Bind(1, packageRow).Bind(2, user).Bind(3, position).Run();
    // The event is queued inside the caller's transaction, next to the receiver row it belongs to.
    QueueEvent(user, packageRow, "new", 2);
}

void Catalog::InsertFiles(int64_t packageRow, const std::vector<FileSpec>& files) {
    for (const FileSpec& spec : files) InsertFile(packageRow, spec);
}

// Resolves every receiver before the first write, so an unknown name refuses the request with
// nothing stored. The package row, files, receivers and their events then go into one transaction,
// and the view is read back after the commit.
int Catalog::CreatePackage(int64_t sender, const PackageSpec& spec, PackageView* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int64_t> receivers;
    for (const std::string& name : spec.receivers) {
        std::optional<int64_t> user = ResolveUser(name);
        if (!user) return SRV_E_USER_NOT_FOUND;
        // Two names may resolve to the same user, and a name may be repeated; the first mention
        // counts. Users 4, 7, 4 become 4, 7 at positions 0 and 1, with one "new" event each.
        if (std::find(receivers.begin(), receivers.end(), *user) == receivers.end()) {
            receivers.push_back(*user);
        }
    }

    Transaction transaction(db_);
    int64_t packageRow = InsertPackage(sender, spec, time(nullptr));
    InsertFiles(packageRow, spec.files);

    int position = 0;
    for (int64_t user : receivers) AddReceiver(packageRow, user, position++);
    transaction.Commit();
    *out = BuildPackageView(*LoadPackage(packageRow));
    return SRV_OK;
}

// Builds a package from files the project already holds, without a new upload. It finds a source
// file for each path, totals them into a fresh spec, then copies rows, segment states and bytes. A
// path without a match ends the call before anything is written. A path named twice is copied
// twice.
int Catalog::CreatePackageFromRemote(int64_t user, const std::string& projectId,
                                     const std::vector<std::string>& remotePaths,
                                     PackageView* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Remote paths name the project's shared storage: any stored file of the project counts.
    std::vector<int64_t> sources;
    for (const std::string& remotePath : remotePaths) {
        // Several packages of a project may hold the same remote path; the highest file row, the
        // latest added, wins. Files of deleted packages are left out because DeletePackages
        // removes their stored bytes.
        Statement find(db_,
                       "SELECT f.id FROM files f JOIN packages p ON p.id = f.package"
                       " WHERE p.project_id = ? AND f.remote_path = ? AND p.deleted = 0"
                       " ORDER BY f.id DESC LIMIT 1");
        find.Bind(1, projectId).Bind(2, remotePath);
        if (!find.Step()) return SRV_E_FILE_NOT_FOUND;
        sources.push_back(find.Int(0));
    }

    // Title, notes and expiration keep the defaults of PackageSpec; only the project and the
    // totals are filled in.
    PackageSpec spec;
    spec.projectId = projectId;
    std::vector<FileView> files;
    for (int64_t source : sources) {
        // The views are loaded before the transaction and carry what the copy needs: the spec for
        // the new row and the upload state of each segment.
        files.push_back(LoadFileView(source, Direction::kUpload, user));
        spec.Count(files.back().spec);
    }

    Transaction transaction(db_);
    const int64_t now = time(nullptr);
    int64_t packageRow = InsertPackage(user, spec, now);
    for (const FileView& source : files) {
        // InsertFile clears any bytes stored under the new row number, so CopyFile has to come
        // after it.
        int64_t copy = InsertFile(packageRow, source.spec);
        for (const SegmentView& segment : source.segments) {
            // Segments are matched by index within the new file, as their row numbers differ from
            // the source's. The copy thus starts out as far uploaded as its source.
            Statement state(db_, "UPDATE segments SET upload_state = ? WHERE file = ? AND idx = ?");
            state.Bind(1, segment.uploadState).Bind(2, copy).Bind(3, segment.index).Run();
        }
        storage_.CopyFile(source.row, copy);
        // Checked only once the segment states and the bytes are in place, since completion
        // depends on them.
        FinishFileUploadIfComplete(copy, now);
    }
    // The caller is both the sender and the only receiver of the new package.
    AddReceiver(packageRow, user, 0);
    // The copies were uploaded by someone else: nothing to announce to the new sender.
    FinishPackageUploadIfComplete(packageRow, now, false);
    transaction.Commit();
    *out = BuildPackageView(*LoadPackage(packageRow));
    return SRV_OK;
}

// Only the sender may extend a package, and only while it is neither deleted nor expired. A
// deleted package is reported as not found, even to its sender. The new files go in together in
// one transaction.
int Catalog::AddFiles(int64_t user, int64_t packageRow, const std::vector<FileSpec>& files) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<PackageRow> package = LoadPackage(packageRow);
    if (!package || package->deleted) return SRV_E_PACKAGE_NOT_FOUND;
    if (package->sender != user) return SRV_E_FORBIDDEN;
    if (package->expired) return SRV_E_PACKAGE_EXPIRED;
    Transaction transaction(db_);
    InsertFiles(packageRow, files);
    transaction.Commit();
    return SRV_OK;
}

// Works in three passes: check every package, mark and announce them in one transaction, then
// remove the bytes. One unknown or foreign package refuses the whole list before anything changes.
// The rows stay in the tables, with only their deleted flag set.
int Catalog::DeletePackages(int64_t user, const std::vector<int64_t>& packageRows) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<PackageRow> packages;
    for (int64_t row : packageRows) {
        std::optional<PackageRow> package = LoadPackage(row);
        if (!package) return SRV_E_PACKAGE_NOT_FOUND;
        if (package->sender != user) return SRV_E_FORBIDDEN;
        // Deleting twice is harmless and announces nothing new.
        if (!package->deleted) packages.push_back(*package);
    }
    Transaction transaction(db_);
    for (const PackageRow& package : packages) {
        Statement mark(db_, "UPDATE packages SET deleted = 1 WHERE id = ?");
        mark.Bind(1, package.row).Run();
        QueueToAll(package, "deleted");
    }
    transaction.Commit();
    // Removing bytes cannot be rolled back, so it waits for the commit; otherwise a failed
    // transaction could leave live packages without their data.
    for (const PackageRow& package : packages) RemoveStoredBytes(package.row);
    return SRV_OK;
}

// Removes the stored file of each file row and the resume data of each segment row. It relies on
// those rows still being there, which holds because deletion only marks the package.
void Catalog::RemoveStoredBytes(int64_t packageRow) {
    Statement files(db_, "SELECT id FROM files WHERE package = ?");
    files.Bind(1, packageRow);
    while (files.Step()) storage_.RemoveFile(files.Int(0));
    Statement segments(db_,
                       "SELECT s.id FROM segments s JOIN files f ON f.id = s.file"
                       " WHERE f.package = ?");
    segments.Bind(1, packageRow);
    while (segments.Step()) storage_.RemoveResume(segments.Int(0));
}

int Catalog::GetPackage(int64_t user, int64_t packageRow, PackageView* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<PackageRow> package = LoadPackage(packageRow);
    if (!package) return SRV_E_PACKAGE_NOT_FOUND;
    // The sender needs no receiver row to read the package; everyone else does. The deleted and
    // expired flags are not tested here.
    if (package->sender != user && !IsReceiver(packageRow, user)) return SRV_E_FORBIDDEN;
    *out = BuildPackageView(*package);
    return SRV_OK;
}

// Forgets the caller's download records for the files of one package, leaving those of other users
// and the stored bytes alone. It is a single statement, so it opens no transaction.
int Catalog::ResetDownloads(int64_t user, int64_t packageRow) {
    std::lock_guard<std::mutex> lock(mutex_);
    int result = CheckReadable(user, LoadPackage(packageRow));
    if (result != SRV_OK) return result;
    Statement reset(db_,
                    "DELETE FROM downloads WHERE user = ?"
                    " AND file IN (SELECT id FROM files WHERE package = ?)");
    reset.Bind(1, user).Bind(2, packageRow).Run();
    return SRV_OK;
}

}  // namespace devserver
