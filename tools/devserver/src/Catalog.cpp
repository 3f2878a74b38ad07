// The catalog's schema, users, events, expiry and the views shared by packages and files.
#include "Catalog.h"

#include "Ids.h"
#include "ServerErrno.h"

namespace devserver {

namespace {

// Row numbers are never reused (AUTOINCREMENT), so stored bytes of a removed row can never
// be mistaken for a later row's.
const char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS users(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS packages(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT NOT NULL,
    sender INTEGER NOT NULL,
    title TEXT NOT NULL,
    notes TEXT NOT NULL,
    create_at INTEGER NOT NULL,
    size INTEGER NOT NULL,
    files_num INTEGER NOT NULL,
    files_num_file INTEGER NOT NULL,
    files_num_dir INTEGER NOT NULL,
    files_num_dir_blank INTEGER NOT NULL,
    expires INTEGER NOT NULL,
    expires_after_download INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    finished_at INTEGER NOT NULL DEFAULT 0,
    deleted INTEGER NOT NULL DEFAULT 0,
    expired INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS receivers(
    package INTEGER NOT NULL,
    user INTEGER NOT NULL,
    position INTEGER NOT NULL,
    finish_time INTEGER NOT NULL DEFAULT 0,
    finish_times INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY(package, user));
CREATE TABLE IF NOT EXISTS files(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    package INTEGER NOT NULL,
    name TEXT NOT NULL,
    type INTEGER NOT NULL,
    mode INTEGER NOT NULL,
    composition INTEGER NOT NULL,
    size INTEGER NOT NULL,
    origin_size INTEGER NOT NULL,
    path TEXT NOT NULL,
    abs_path TEXT NOT NULL,
    remote_path TEXT NOT NULL,
    digest_method INTEGER NOT NULL,
    digest TEXT NOT NULL,
    encryption_type INTEGER NOT NULL,
    encryption_block_size INTEGER NOT NULL,
    upload_start INTEGER NOT NULL DEFAULT 0,
    upload_finish INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS files_by_package ON files(package, id);
CREATE INDEX IF NOT EXISTS files_by_remote_path ON files(remote_path);
CREATE TABLE IF NOT EXISTS segments(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file INTEGER NOT NULL,
    idx INTEGER NOT NULL,
    seg_offset INTEGER NOT NULL,
    size INTEGER NOT NULL,
    upload_state INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS segments_by_file ON segments(file, idx);
CREATE TABLE IF NOT EXISTS downloads(
    file INTEGER NOT NULL,
    user INTEGER NOT NULL,
    state INTEGER NOT NULL,
    start_time INTEGER NOT NULL,
    finish_time INTEGER NOT NULL,
    PRIMARY KEY(file, user));
CREATE TABLE IF NOT EXISTS package_events(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user INTEGER NOT NULL,
    package INTEGER NOT NULL,
    type TEXT NOT NULL,
    operation INTEGER NOT NULL);
)sql";

// LoadPackage reads these columns by position, so a column added, removed or moved here needs the
// same change in its indexes.
const char kSelectPackage[] =
    "SELECT id, sender, project_id, title, notes, create_at, size, files_num, files_num_file,"
    " files_num_dir, files_num_dir_blank, expires, expires_after_download, expires_at,"
    " finished_at, deleted, expired FROM packages WHERE id = ?";

}  // namespace

std::string ProjectNameOf(const std::string& projectId) {
    return "Project " + projectId;
}

// Keeps a reference to the storage, which must therefore outlive the catalog. No lock is taken, as
// no other thread can hold the object yet.
Catalog::Catalog(const Storage& storage, uint64_t segmentSize)
    : storage_(storage), segmentSize_(segmentSize), db_(storage.DatabasePath()) {
    // Each statement says IF NOT EXISTS, so reopening a database keeps its rows. For the same
    // reason, a column added to kSchema does not reach a table that already exists.
    db_.Exec(kSchema);
    // A check cut off by a killed server never ends: its segment is not uploaded, and is
    // sent again.
    db_.Exec("UPDATE segments SET upload_state = 0 WHERE upload_state = 1");
}

// The UNIQUE name makes the insert do nothing for a known user, so the row number is read back by
// name, which works for a new and an old user alike.
int64_t Catalog::EnsureUser(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement insert(db_, "INSERT OR IGNORE INTO users(name) VALUES(?)");
    insert.Bind(1, name).Run();
    Statement select(db_, "SELECT id FROM users WHERE name = ?");
    select.Bind(1, name);
    if (!select.Step()) throw DbError("user row missing after insert");
    return select.Int(0);
}

std::optional<UserRef> Catalog::FindUser(int64_t userRow) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement select(db_, "SELECT name FROM users WHERE id = ?");
    select.Bind(1, userRow);
    if (!select.Step()) return std::nullopt;
    return UserRef{userRow, select.Text(0)};
}

// Takes no lock: the caller must already hold mutex_, which is not recursive. An id wins over a
// name; text that parses as an id but matches no row is still tried as a name.
std::optional<int64_t> Catalog::ResolveUser(const std::string& nameOrId) {
    if (auto row = ParseId(IdKind::kUser, nameOrId)) {
        Statement byRow(db_, "SELECT id FROM users WHERE id = ?");
        byRow.Bind(1, *row);
        if (byRow.Step()) return *row;
    }
    Statement byName(db_, "SELECT id FROM users WHERE name = ?");
    byName.Bind(1, nameOrId);
    if (byName.Step()) return byName.Int(0);
    return std::nullopt;
}

// An expires_at of 0 means no expiry and is filtered out. The limit is inclusive: with expires_at
// 1000 a package is still live at now = 999 and expires at now = 1000. The test for expired = 0
// keeps a later run from queuing the same events again.
void Catalog::ExpireDue(int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement due(db_,
                  "SELECT id FROM packages WHERE expires_at > 0 AND expires_at <= ?"
                  " AND expired = 0 AND deleted = 0");
    due.Bind(1, now);
    // The rows are collected before anything is updated, so the query is not still scanning
    // packages while the loop changes the column it filters on.
    std::vector<int64_t> rows;
    while (due.Step()) rows.push_back(due.Int(0));
    if (rows.empty()) return;
    Transaction transaction(db_);
    for (int64_t row : rows) {
        Statement mark(db_, "UPDATE packages SET expired = 1 WHERE id = ?");
        mark.Bind(1, row).Run();
        // The row was found under the lock still held here, so LoadPackage has a value to
        // dereference.
        QueueToAll(*LoadPackage(row), "expired");
    }
    // One commit for the whole batch, so a package is not stored as expired without its events.
    transaction.Commit();
}

// Reading and deleting happen under one lock, so no event can be queued in between. Once returned,
// the events are gone from the database, and a caller that drops the list loses them.
std::vector<PackageEvent> Catalog::TakeEvents(int64_t user) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement select(db_,
                     "SELECT e.id, e.package, p.project_id, e.type, e.operation"
                     " FROM package_events e JOIN packages p ON p.id = e.package"
                     " WHERE e.user = ? ORDER BY e.id");
    select.Bind(1, user);
    std::vector<PackageEvent> events;
    int64_t last = 0;
    while (select.Step()) {
        // Rows come in id order, so this ends as the highest id handed over. With events 4, 7 and
        // 9 it is 9, and the delete below covers exactly those three.
        last = select.Int(0);
        events.push_back(
            {select.Int(1), select.Text(2), select.Text(3), static_cast<int>(select.Int(4))});
    }
    if (!events.empty()) {
        Statement remove(db_, "DELETE FROM package_events WHERE user = ? AND id <= ?");
        remove.Bind(1, user).Bind(2, last).Run();
    }
    return events;
}

// Writes inside whatever transaction the caller has open, so the event is stored together with the
// change it reports. The caller holds mutex_.
void Catalog::QueueEvent(int64_t user, int64_t packageRow, const char* type, int operation) {
    Statement insert(db_,
                     "INSERT INTO package_events(user, package, type, operation)"
                     " VALUES(?, ?, ?, ?)");
    insert.Bind(1, user).Bind(2, packageRow).Bind(3, std::string(type)).Bind(4, operation).Run();
}

// The sender hears of it on its upload side (operation 1), receivers on their download
// side (operation 2).
void Catalog::QueueToAll(const PackageRow& package, const char* type) {
    // A sender who is also a receiver gets two events for the same package, one for each
    // operation.
    QueueEvent(package.sender, package.row, type, 1);
    Statement receivers(db_, "SELECT user FROM receivers WHERE package = ? ORDER BY position");
    receivers.Bind(1, package.row);
    while (receivers.Step()) QueueEvent(receivers.Int(0), package.row, type, 2);
}

// Returns deleted and expired packages too, with their flags set; only a missing row gives an
// empty result. Callers have to test the flags themselves, mostly through CheckReadable.
std::optional<Catalog::PackageRow> Catalog::LoadPackage(int64_t packageRow) {
    Statement select(db_, kSelectPackage);
    select.Bind(1, packageRow);
    if (!select.Step()) return std::nullopt;
    PackageRow row;
    row.row = select.Int(0);
    row.sender = select.Int(1);
    row.projectId = select.Text(2);
    row.title = select.Text(3);
    row.notes = select.Text(4);
    row.createAt = select.Int(5);
    row.size = select.Int(6);
    row.filesNum = select.Int(7);
    row.filesNumFile = select.Int(8);
    row.filesNumDir = select.Int(9);
    row.filesNumDirBlank = select.Int(10);
    // Filled by position: expires, expires_after_download, expires_at. The order must match the
    // members of Expiration.
    row.expiration = {select.Int(11), select.Int(12), select.Int(13)};
    row.finishedAt = select.Int(14);
    row.deleted = select.Int(15) != 0;
    row.expired = select.Int(16) != 0;
    return row;
}

bool Catalog::IsReceiver(int64_t packageRow, int64_t user) {
    Statement select(db_, "SELECT 1 FROM receivers WHERE package = ? AND user = ?");
    select.Bind(1, packageRow).Bind(2, user);
    return select.Step();
}

// A deleted package is answered like a missing one, and before the permission test, so a stranger
// gets the same code for both. Expiry is not tested here: an expired package stays readable, and
// OpenTransfer refuses it on its own.
int Catalog::CheckReadable(int64_t user, const std::optional<PackageRow>& package) {
    if (!package || package->deleted) return SRV_E_PACKAGE_NOT_FOUND;
    if (package->sender != user && !IsReceiver(package->row, user)) return SRV_E_FORBIDDEN;
    return SRV_OK;
}

// Works out the upload progress from the files and segments on each call, so no running total has
// to be kept in step with SetUploadState.
Progress Catalog::SenderProgress(const PackageRow& package) {
    // Files not yet started hold 0 and are left out of the minimum: starts of 0, 120 and 100 give
    // 100. Sizes count uploaded segments only, so segments of 400, 400 and 200 with the first two
    // uploaded give 800. COALESCE turns "no such row" into 0.
    Statement select(db_,
                     "SELECT (SELECT COALESCE(MIN(upload_start), 0) FROM files"
                     "         WHERE package = ?1 AND upload_start > 0),"
                     "       (SELECT COALESCE(SUM(s.size), 0) FROM segments s"
                     "         JOIN files f ON f.id = s.file"
                     "         WHERE f.package = ?1 AND s.upload_state = 2)");
    select.Bind(1, package.row);
    // A SELECT with no FROM of its own yields exactly one row, so the result of Step needs no
    // test.
    select.Step();
    Progress progress;
    progress.startTime = select.Int(0);
    progress.finishSize = select.Int(1);
    progress.finishTime = package.finishedAt;
    progress.finishTimes = package.finishedAt > 0 ? 1 : 0;
    // finished_at decides first; the start time and byte count only tell a started upload from an
    // untouched one.
    if (package.finishedAt > 0) {
        progress.state = 2;
    } else if (progress.startTime > 0 || progress.finishSize > 0) {
        progress.state = 1;
    }
    return progress;
}

// The state comes from the downloads rows, while the finish time and count come from the receivers
// row. They can differ: after a reset of one file in OpenTransfer the state drops from 2 to 1, but
// the recorded finish time stays.
Progress Catalog::ReceiverProgress(int64_t packageRow, int64_t user) {
    // The join keeps only files this user has a downloads row for, hence the separate count of all
    // files. A file adds its size once it is finished, not while it is in part fetched. Take files
    // of 10, 20 and 30 bytes, the first finished and the second started: finishSize is 10, started
    // 2, finished 1, files 3, so the state is 1.
    Statement select(db_,
                     "SELECT COALESCE(MIN(d.start_time), 0),"
                     "       COALESCE(SUM(CASE WHEN d.state = 2 THEN f.size ELSE 0 END), 0),"
                     "       COUNT(d.file),"
                     "       COALESCE(SUM(d.state = 2), 0),"
                     "       (SELECT COUNT(*) FROM files WHERE package = ?1)"
                     " FROM files f JOIN downloads d ON d.file = f.id AND d.user = ?2"
                     " WHERE f.package = ?1");
    select.Bind(1, packageRow).Bind(2, user);
    select.Step();
    Progress progress;
    progress.startTime = select.Int(0);
    progress.finishSize = select.Int(1);
    int64_t started = select.Int(2);
    int64_t finished = select.Int(3);
    int64_t files = select.Int(4);
    // Without the test for files > 0 a package with no files would count as fully downloaded,
    // since 0 equals 0.
    if (files > 0 && finished == files) {
        progress.state = 2;
    } else if (started > 0) {
        progress.state = 1;
    }
    Statement receiver(db_,
                       "SELECT finish_time, finish_times FROM receivers"
                       " WHERE package = ? AND user = ?");
    receiver.Bind(1, packageRow).Bind(2, user);
    if (receiver.Step()) {
        progress.finishTime = receiver.Int(0);
        progress.finishTimes = receiver.Int(1);
    }
    return progress;
}

// Copies the row, then adds what needs further queries: the sender's name and progress, and each
// receiver's. The caller holds mutex_, so all parts show the same moment.
PackageView Catalog::BuildPackageView(const PackageRow& package) {
    PackageView view;
    view.row = package.row;
    view.projectId = package.projectId;
    view.projectName = ProjectNameOf(package.projectId);
    view.title = package.title;
    view.notes = package.notes;
    view.createAt = package.createAt;
    view.size = package.size;
    view.filesNum = package.filesNum;
    view.filesNumFile = package.filesNumFile;
    view.filesNumDir = package.filesNumDir;
    view.filesNumDirBlank = package.filesNumDirBlank;
    view.expiration = package.expiration;
    view.deleted = package.deleted;
    view.expired = package.expired;

    Statement sender(db_, "SELECT name FROM users WHERE id = ?");
    sender.Bind(1, package.sender);
    // A sender with no users row gets an empty name, while a receiver with none is left out of the
    // list by the JOIN below.
    view.sender.user = {package.sender, sender.Step() ? sender.Text(0) : std::string()};
    view.sender.progress = SenderProgress(package);

    Statement receivers(db_,
                        "SELECT r.user, u.name FROM receivers r JOIN users u ON u.id = r.user"
                        " WHERE r.package = ? ORDER BY r.position");
    receivers.Bind(1, package.row);
    while (receivers.Step()) {
        int64_t user = receivers.Int(0);
        view.receivers.push_back(
            {UserRef{user, receivers.Text(1)}, ReceiverProgress(package.row, user)});
    }
    return view;
}

}  // namespace devserver
