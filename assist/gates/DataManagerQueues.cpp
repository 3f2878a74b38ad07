// The gate store's watch list, changed-path queues and detection of new entries.
#include "gates/DataManager.h"

#include "gates/DetachedCopy.h"
#include "gates/GateFiles.h"
#include "gates/TGFileDao.h"

#include <QDateTime>

namespace {

// Appends the paths not yet in `list`; answers those appended.
QStringList AppendNew(QStringList& list, const QStringList& paths) {
    QStringList added;
    for (const QString& path : paths) {
        // `list` grows as the loop runs, so a path given twice in `paths` is added and reported
        // once.
        if (!list.contains(path)) {
            list.append(path);
            added.append(path);
        }
    }
    return added;
}

// Answers only the paths that were really in the list, so that the removal signal names nothing
// that was not watched.
QStringList RemoveEach(QStringList& list, const QStringList& paths) {
    QStringList removed;
    for (const QString& path : paths) {
        if (list.removeAll(path) > 0) {
            removed.append(path);
        }
    }
    return removed;
}

template <typename Predicate>
QStringList RemoveMatching(QStringList& list, Predicate matches) {
    QStringList removed;
    for (auto it = list.begin(); it != list.end();) {
        if (matches(*it)) {
            removed.append(*it);
            // erase() invalidates the iterator and returns the one after the removed entry, so the
            // loop advances by hand only when it keeps an entry.
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    return removed;
}

bool IsBelow(const QString& path, const QString& tgPath) {
    return path.startsWith(AddSuffix(tgPath));
}

// Entries of a listing that may be new: files, and folders empty apart from ".DS_Store".
QList<DispatchLiveFile> Candidates(const QString& tgPath, const QList<QFileInfo>& listing,
                                   bool* changed) {
    QList<DispatchLiveFile> candidates;
    for (const QFileInfo& info : listing) {
        DispatchLiveFile entry;
        entry.filePath = info.absoluteFilePath();
        entry.tgPath = tgPath;
        if (info.isDir()) {
            // A folder with other content is no entry of its own; only an empty one is queued, as
            // type 0 against 1 for a file.
            if (!IsEmptyDirIngoreDSStore(entry.filePath)) {
                continue;
            }
            entry.type = 0;
        } else {
            // A nonzero answer means the size could not be read. The file is left out this time,
            // and *changed tells the caller that the listing was not fully handled.
            if (GetFileSize(entry.filePath, &entry.size) != 0) {
                *changed = true;
                continue;
            }
            if (entry.filePath.section('/', -1) == ".DS_Store") {
                continue;
            }
            entry.type = 1;
            entry.lastModifiedTime = info.lastModified().toMSecsSinceEpoch();
        }
        candidates.append(entry);
    }
    return candidates;
}

// How often a folder's new entries are checked against the gate's database while the queues
// keep changing, before the folder is left for the next pass.
constexpr int kRecordedLookupTries = 5;

// Size and modification time are left out on purpose: a file that grew while waiting is still the
// same entry and must not be queued twice.
bool SameEntry(const DispatchLiveFile& a, const DispatchLiveFile& b) {
    return a.filePath == b.filePath && a.type == b.type && a.tgPath == b.tgPath;
}

}  // namespace

void DataManager::AddWatchFiles(const QStringList& paths) {
    std::lock_guard<std::mutex> lock(m_mutex_watch);
    const QStringList added = AppendNew(m_watchFiles, paths);
    if (!added.isEmpty()) {
        // Emitting under the lock keeps the signals in the order of the list changes, so an add
        // and a remove on two threads cannot reach the watcher swapped.
        emit req_AddWatchFiles(added);
    }
}

void DataManager::AddWatchFile(const QString& path) {
    AddWatchFiles(QStringList{path});
}

void DataManager::AddWatchFiles(const QString& tgPath, int depth, const QStringList& paths) {
    const QString prefix = AddSuffix(tgPath);
    QStringList kept;
    for (const QString& path : paths) {
        if (!path.startsWith(prefix) || kept.contains(path)) {
            continue;
        }
        // Counts the levels below the gate: what is left as "a/b.txt" splits into 2 parts, so it
        // is kept with depth 2 or 0 and dropped with depth 1.
        const int parts = path.mid(prefix.size()).split('/').size();
        if (depth == 0 || parts <= depth) {
            kept.append(path);
        }
    }
    if (!kept.isEmpty()) {
        // The overload called here takes m_mutex_watch itself, so this one must not hold it:
        // std::mutex cannot be locked twice by one thread.
        AddWatchFiles(kept);
    }
}

void DataManager::RemoveWatchFiles(const QStringList& paths) {
    std::lock_guard<std::mutex> lock(m_mutex_watch);
    const QStringList removed = RemoveEach(m_watchFiles, paths);
    if (!removed.isEmpty()) {
        emit req_RemoveWatchFiles(removed);
    }
}

void DataManager::RemoveWatchFile(const QString& path) {
    RemoveWatchFiles(QStringList{path});
}

void DataManager::RemoveTGWatchQueue(const QString& tgPath) {
    std::lock_guard<std::mutex> lock(m_mutex_watch);
    const QStringList removed = RemoveMatching(
        m_watchFiles, [&tgPath](const QString& path) { return IsInsideGate(path, tgPath); });
    if (!removed.isEmpty()) {
        emit req_RemoveWatchFiles(removed);
    }
}

QStringList DataManager::WatchFiles() {
    std::lock_guard<std::mutex> lock(m_mutex_watch);
    return DetachedCopy(m_watchFiles);
}

void DataManager::AddChangedFile(const QString& path) {
    std::lock_guard<std::mutex> lock(m_mutex_changed);
    AppendNew(m_changedFiles, {path});
}

void DataManager::AddChangedDir(const QString& path) {
    AddChangedDirs({path});
}

void DataManager::AddChangedDirs(const QStringList& paths) {
    std::lock_guard<std::mutex> lock(m_mutex_changed);
    AppendNew(m_changedDirs, paths);
}

void DataManager::RemoveChangedFile(const QString& path) {
    RemoveChangedFiles({path});
}

void DataManager::RemoveChangedFiles(const QStringList& paths) {
    std::lock_guard<std::mutex> lock(m_mutex_changed);
    RemoveEach(m_changedFiles, paths);
}

void DataManager::RemoveChangedDir(const QString& path) {
    RemoveChangedDirs({path});
}

void DataManager::RemoveChangedDirs(const QStringList& paths) {
    std::lock_guard<std::mutex> lock(m_mutex_changed);
    RemoveEach(m_changedDirs, paths);
}

QString DataManager::GetFrontChangedFile() {
    std::lock_guard<std::mutex> lock(m_mutex_changed);
    // Only looks at the front. The same path comes back on each call until RemoveChangedFile takes
    // it out, so work that is broken off is not lost.
    return m_changedFiles.isEmpty() ? QString("") : m_changedFiles.first();
}

QString DataManager::GetFrontChangedDir() {
    std::lock_guard<std::mutex> lock(m_mutex_changed);
    return m_changedDirs.isEmpty() ? QString("") : m_changedDirs.first();
}

void DataManager::RemoveTGChangedQueue(const QString& tgPath) {
    std::lock_guard<std::mutex> lock(m_mutex_changed);
    RemoveMatching(m_changedFiles,
                   [&tgPath](const QString& path) { return IsBelow(path, tgPath); });
    // Folders are matched with IsInsideGate, as the gate folder itself can be queued as changed;
    // the file queue needs only what lies below it.
    RemoveMatching(m_changedDirs,
                   [&tgPath](const QString& path) { return IsInsideGate(path, tgPath); });
}

QList<DispatchLiveFile> DataManager::FindAndAddNewDispatchFile(const QString& tgPath,
                                                               const QList<QFileInfo>& listing,
                                                               bool* changed) {
    // Reads sizes and folders from the disk, so it runs before any lock is taken.
    const QList<DispatchLiveFile> listed = Candidates(tgPath, listing, changed);
    QList<DispatchLiveFile> queued;
    // The gate's database is asked with the gate list unlocked, as it is on the gate's disk. A
    // sender records an entry before it takes it out of the queue, so an entry that left the
    // queue since the database was asked may be recorded unseen: the answer counts only when
    // no queue was edited meanwhile, else the database is asked again.
    QList<DispatchLiveFile> candidates;
    // Each round begins with this lock held, releases it for the database and takes it again. It
    // is therefore held when the loop ends, and no edit can slip in between the last check and the
    // append below.
    std::unique_lock<std::mutex> lock(m_mutex_gates);
    for (int tries = 0;; ++tries) {
        // Rounds 0 to 4 ask the database; on reaching 5 nothing is queued, since the last answer
        // was already out of date.
        if (tries == kRecordedLookupTries) {
            *changed = true;  // the folder stays queued for the next pass
            return queued;
        }
        const quint64 editsBefore = m_queueEdits;
        lock.unlock();
        // Starts again from the full listing, so that each round is judged by its own database
        // answer alone.
        candidates = listed;
        if (!candidates.isEmpty()) {
            QList<TGFile> recorded;
            WithTGFileDao(tgPath,
                          [&](TGFileDao& dao) { return dao.SearchTGFile(candidates, recorded); });
            for (const TGFile& row : recorded) {
                for (int i = 0; i < candidates.size(); ++i) {
                    if (IsRecordedAs(row, candidates.at(i))) {
                        // Removing shifts the later indexes, so the inner loop stops here; one row
                        // strikes out at most one candidate.
                        candidates.removeAt(i);
                        break;
                    }
                }
            }
        }
        lock.lock();
        // If the count was 7 before the lookup and a sender's edit made it 8, the answer is
        // dropped and the loop goes round again.
        if (m_queueEdits == editsBefore) {
            break;
        }
    }
    DispatchGate* gate = FindGate(tgPath);
    // The gate may have been removed while the lock was released; there is no queue left to add
    // to.
    if (gate == nullptr) {
        return queued;
    }
    {
        std::unique_lock<std::shared_mutex> live(gate->liveLock);
        for (DispatchLiveFile& waiting : gate->liveFiles) {
            for (int i = 0; i < candidates.size(); ++i) {
                if (SameEntry(waiting, candidates.at(i))) {
                    // The entry keeps its place in the queue and takes the newly read size; as it
                    // is struck from the candidates, it is neither queued again nor reported as
                    // new.
                    waiting.size = candidates.at(i).size;
                    candidates.removeAt(i);
                    break;
                }
            }
        }
        // This append does not raise m_queueEdits. A search running alongside needs no warning, as
        // it compares its candidates with the live queue under the lock and finds these entries
        // there.
        gate->liveFiles.append(DetachedCopy(candidates));
        queued = candidates;
    }
    if (!queued.isEmpty()) {
        *changed = true;
    }
    return queued;
}
