// The small files the program keeps (settings, the server list, keys, logs), read and written
// so that nothing waits on what stands at their path: a FIFO, a device, a socket or a folder
// there is found by calls that cannot block (open with O_NONBLOCK, fstat, lstat) and reported,
// never used. A write replaces the file whole, so a reader never sees half of it.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <optional>

enum class StoredRead {
    Read,        // a regular file (or a link to one), read whole
    Missing,     // nothing stands at the path
    NotAFile,    // something else stands there: a FIFO, a device, a folder, a link to nowhere
    Unreadable,  // a regular file that could not be read (no permission, an I/O error)
};

// Reads the regular file at `path` into `bytes` (emptied otherwise). A link to one is read
// unless `followLink` is false, when any link counts as something else.
StoredRead ReadStoredFile(const QString& path, QByteArray* bytes, bool followLink = true);

// Whether anything, also a link that leads nowhere, stands at `path`. Never opens it.
bool SomethingStandsAt(const QString& path);

// Whether something other than a regular file (or a link to one) stands at `path`; false
// when nothing does. Never opens it.
bool StandsOtherThanAFile(const QString& path);

// Writes `bytes` to a new file beside the target and renames it over the target, so the
// target is either the old file or the new one whole. A link to a regular file is kept and
// its target replaced; anything else at `path` is replaced by the rename, or, for a folder,
// makes the write fail. The file is made with `mode` when given, else with the permission bits
// of the file it replaces, or 0600, as the creation mask and the folder allow. False with
// `error` set when the bytes did not reach the disk.
bool WriteStoredFile(const QString& path, const QByteArray& bytes, QString* error = nullptr,
                     std::optional<mode_t> mode = std::nullopt);

// The regular file at `path` itself opened for appending (created with 0600 when missing), or
// null when it cannot be opened or something else stands there: a FIFO without a reader fails
// at once, one with a reader is refused, a link is never followed, a file with other names is
// refused. `truncate` empties it first.
FILE* OpenStoredFileForAppend(const QString& path, bool truncate = false);

// Appends `bytes` to the regular file at `path` itself (created with 0600 when missing) in one
// write, so that lines appended by several threads at once never mix and no lock is held while
// the disk is written; false when it could not, something in the way then being reported
// (ReportInTheWay below).
bool AppendToStoredFile(const QString& path, const QByteArray& bytes);

// Whether something other than a regular file of one name stands at `path` itself (a FIFO, a
// device, a folder, any link, a file linked in under another name too); false when nothing
// does. Never opens it. The program's own logs and stores are used only where this is false.
bool StandsInTheWay(const QString& path);

// The paths among a SQLite store and its companions beside it ("-journal", "-wal", "-shm")
// at which something stands in the way, a regular file with another name too included: the
// driver, which opens them by name and would wait on a FIFO, follow a link or write into a
// user's file linked in, may open the store only when there are none.
QStringList StorePathsInTheWay(const QString& store);
// Hands each of those paths to `setAside` (which moves it away and tells the user); whether the
// driver may open the store then.
bool MakeWayForStore(const QString& store,
                     const std::function<void(const QString& path)>& setAside);

// Who hears of a file of the program's own found with something in its way: the core, which
// moves that thing aside and tells the user. The report only hands the path on (it never
// waits), so any thread may make it, holding any lock; nobody hears it while none is set.
// `owner` names who set it: only the same owner clears it.
void SetInTheWayReport(const void* owner, std::function<void(const QString& path)> report);
void ClearInTheWayReport(const void* owner);
void ReportInTheWay(const QString& path);
