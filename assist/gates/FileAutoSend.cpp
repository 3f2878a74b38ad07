/*
 * Turns queued gate entries into upload packages on a thread of its own, at most one package per
 * pass. Two DataManager signals set m_bWakeUp; run() clears it and calls AutoSendLiveFiles() with
 * the mutex released, and the result decides whether the next pass needs a new request. A pass
 * forms a batch from a copy of a gate's queue, creates the package and inserts rows for the
 * entries, and only then dequeues them and creates the task. m_looks carries file sizes and times
 * from one pass to the next, because a file needs two equal looks to be sent.
 */
#include "gates/FileAutoSend.h"

#include "base/Clock.h"
#include "base/UniqueString.h"
#include "core/NorixCore.h"
#include "gates/DataManager.h"
#include "gates/DetachedCopy.h"
#include "gates/GateFiles.h"
#include "gates/GateLog.h"
#include "gates/GateUploadCalls.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <vector>

namespace {

// Asks the disk, so a path that is not a file now takes the name of the directory part: "/a/b/"
// gives "b", "/a/b" gives "a".
QString PackageTitle(const DispatchLiveFile& first) {
    const QFileInfo info(first.filePath);
    return info.isFile() ? info.fileName() : info.dir().dirName();
}

// With tgPath "/g", the file "/g/sub/x.txt" gets parentPath "/g/sub" and relativePath "/sub". A
// file directly in "/g" gets an empty relativePath, and one whose parent does not start with
// tgPath gets "/".
PortalFile MakePortalFile(const DispatchLiveFile& entry) {
    const QFileInfo info(entry.filePath);
    PortalFile portal;
    portal.parentPath = info.path();
    portal.relativePath = portal.parentPath.startsWith(entry.tgPath)
                              ? portal.parentPath.mid(entry.tgPath.size())
                              : QString("/");
    portal.filePath = entry.filePath;
    portal.tgPath = entry.tgPath;
    portal.fileName = info.fileName();
    return portal;
}

// The server's id of the entry: the first listed file sent from its path with its type and size.
QString ServerFileId(const DispatchLiveFile& entry, const QList<FileStat_t>& listed) {
    for (const FileStat_t& file : listed) {
        const QString path = QString::fromUtf8(file.absolutePath);
        // The listed path may end in a slash that the queued one lacks. When nothing matches, the
        // row is still made, with an empty fileID.
        if ((path == entry.filePath || path == entry.filePath + "/") && file.type == entry.type &&
            quint64(file.size) == entry.size) {
            return QString::fromUtf8(file.fileId);
        }
    }
    return QString("");
}

QString UniqueRowId(const QString& pkgID, int position) {
    char id[128] = {};
    getuniquestring((pkgID + QString::number(position)).toUtf8().constData(), id, sizeof id);
    return QString::fromUtf8(id);
}

// The row's taskID is not set here because the task does not exist yet; AutoSendLiveFiles() fills
// it in with a second write.
TGFile MakeRow(const DispatchLiveFile& entry, int position, const QString& pkgID,
               const QString& projectID, const QList<FileStat_t>& listed) {
    TGFile row;
    row.tgfid = UniqueRowId(pkgID, position);
    row.tgfpath_Abs = entry.filePath;
    row.tgftype = entry.type;
    row.tgfsize = entry.size;
    row.lastModifiedTime = entry.lastModifiedTime;
    row.tgfstate = 0;
    row.tgPath = entry.tgPath;
    row.fileID = ServerFileId(entry, listed);
    row.pkgID = pkgID;
    row.projectID = projectID;
    return row;
}

}  // namespace

quint64 CountFileEntSize(const QList<DispatchLiveFile>& entries) {
    quint64 total = 0;
    for (const DispatchLiveFile& entry : entries) {
        total += entry.size;
    }
    return total;
}

// This object belongs to the thread that created it, not to the one it starts, so the slots do not
// run inside run() and share the flags with it through m_mutex.
FileAutoSend::FileAutoSend(DataManager* dataManager, GateUploadCalls* calls, QObject* parent)
    : QThread(parent), m_pDataManager(dataManager), m_pCalls(calls) {
    connect(m_pDataManager, &DataManager::req_autoSendFirstPackage, this,
            &FileAutoSend::onAutoSendFirstPackage);
    connect(m_pDataManager, &DataManager::req_autoSendNextPackage, this,
            &FileAutoSend::onAutoSendNextPackage);
    start(QThread::InheritPriority);
}

FileAutoSend::~FileAutoSend() {
    RequestStop();
    wait();
}

// Wakes both conditions because the thread may be waiting for a request or sitting in the pause
// after a pass.
void FileAutoSend::RequestStop() {
    disconnect(m_pDataManager, nullptr, this, nullptr);
    QMutexLocker lock(&m_mutex);
    m_bRunning = false;
    m_waitCondition.wakeAll();
    m_stopCondition.wakeAll();
}

// m_bFirstPackage makes repeated first requests count once: after one is taken, others are ignored
// until a pass finds nothing to send and returns -1. Next requests are not held back by it.
void FileAutoSend::onAutoSendFirstPackage() {
    QMutexLocker lock(&m_mutex);
    if (m_bFirstPackage) {
        return;
    }
    m_bFirstPackage = true;
    if (!m_bWakeUp) {
        m_bWakeUp = true;
        m_waitCondition.wakeOne();
    }
}

void FileAutoSend::onAutoSendNextPackage() {
    QMutexLocker lock(&m_mutex);
    if (!m_bWakeUp) {
        m_bWakeUp = true;
        m_waitCondition.wakeOne();
    }
}

void FileAutoSend::run() {
    QMutexLocker lock(&m_mutex);
    for (;;) {
        while (m_bRunning && !m_bWakeUp) {
            m_waitCondition.wait(&m_mutex);
        }
        // Cleared before the pass rather than after it, so a request that arrives during the pass
        // sets it again and gets a pass of its own.
        m_bWakeUp = false;
        if (!m_bRunning) {
            return;
        }
        lock.unlock();
        const int result = AutoSendLiveFiles();
        lock.relock();
        if (result == -2) {
            // The pass asks for its own repeat, as no signal need come when a file settles or a
            // server call can be tried again. After 0 the flags stay as they are.
            m_bWakeUp = true;
        } else if (result == -1) {
            m_bFirstPackage = false;
        }
        if (m_bRunning) {
            // Requests signal the other condition, so they do not shorten this pause; they are
            // picked up from m_bWakeUp when it ends.
            m_stopCondition.wait(&m_mutex, nrx::currentClock().timerIntervalMs(kPassPauseMs));
        }
    }
}

// A file queued with 500 bytes is Unsettled on the first pass that finds it so and Ready on the
// next if size and time are unchanged. A size mismatch stores no look, so the two looks start
// over. Folders need only exist.
FileAutoSend::Readiness FileAutoSend::Check(const DispatchLiveFile& entry,
                                            QHash<QString, Look>& nextLooks) const {
    if (!QFile::exists(entry.filePath)) {
        return Readiness::Missing;
    }
    if (entry.type == 0) {
        return Readiness::Ready;
    }
    Look now;
    if (GetFileSize(entry.filePath, &now.size) != 0 || now.size != entry.size) {
        return Readiness::Unsettled;  // the synchroniser records the new size
    }
    now.modifiedMs = QFileInfo(entry.filePath).lastModified().toMSecsSinceEpoch();
    nextLooks.insert(entry.filePath, now);
    const auto previous = m_looks.constFind(entry.filePath);
    return previous != m_looks.constEnd() && *previous == now ? Readiness::Ready
                                                              : Readiness::Unsettled;
}

QList<DispatchLiveFile> FileAutoSend::FormBatch(const QString& tgPath, RealTimeGate& gate,
                                                QHash<QString, Look>& nextLooks, bool* unsettled) {
    QList<DispatchLiveFile> queue;
    m_pDataManager->EditGateQueue(tgPath,
                                  [&](const RealTimeGate& current, QList<DispatchLiveFile>& live) {
                                      gate = current;
                                      queue = DetachedCopy(live);
                                  });
    // The files are looked at with the queue unlocked: the gate's disk may keep this thread
    // waiting. The batch is taken out of the queue by what it holds (Dequeue).
    QList<DispatchLiveFile> batch;
    // An entry that is not ready is passed over, not waited for, so later entries can be sent
    // ahead of it. A missing one does not set *unsettled and so asks for no further pass.
    for (const DispatchLiveFile& entry : queue) {
        const Readiness readiness = Check(entry, nextLooks);
        if (readiness != Readiness::Ready) {
            *unsettled = *unsettled || readiness == Readiness::Unsettled;
            continue;
        }
        batch.append(entry);
        // Tested after the append, so the entry that reaches pkgSize is still included; otherwise
        // a single file larger than pkgSize could never be sent.
        if (batch.size() >= kMaxBatchEntries || CountFileEntSize(batch) >= quint64(gate.pkgSize)) {
            break;
        }
    }
    // Empty folders and empty files travel only with file data; until some comes they wait
    // without holding up the gates behind them.
    if (CountFileEntSize(batch) == 0) {
        batch.clear();
    }
    return batch;
}

// An entry whose size was changed in the queue since the batch was copied no longer matches: it
// stays queued and its watched and changed paths are kept. Each batch entry removes at most one
// queue entry, and the loop must end there because erase() invalidates the iterator.
void FileAutoSend::Dequeue(const QString& tgPath, const QList<DispatchLiveFile>& batch) {
    QStringList files;
    QStringList folders;
    m_pDataManager->EditGateQueue(tgPath, [&](const RealTimeGate&, QList<DispatchLiveFile>& queue) {
        for (const DispatchLiveFile& sent : batch) {
            for (auto it = queue.begin(); it != queue.end(); ++it) {
                if (it->filePath == sent.filePath && it->type == sent.type &&
                    it->size == sent.size && it->tgPath == sent.tgPath) {
                    (it->type == 0 ? folders : files).append(it->filePath);
                    queue.erase(it);
                    break;
                }
            }
        }
    });
    m_pDataManager->RemoveWatchFiles(files);
    m_pDataManager->RemoveChangedFiles(files);
    m_pDataManager->RemoveChangedDirs(folders);
}

int FileAutoSend::AutoSendLiveFiles() {
    qDebug() << "AutoSendLiveFiles************************";
    QList<RealTimeGate> gates;
    m_pDataManager->GetDispatchGateInfo(gates);
    QHash<QString, Look> nextLooks;
    bool unsettled = false;
    RealTimeGate gate;
    QList<DispatchLiveFile> batch;
    for (const RealTimeGate& candidate : gates) {
        batch = FormBatch(candidate.tgPath, gate, nextLooks, &unsettled);
        if (!batch.isEmpty()) {
            break;
        }
    }
    // Replaces the old looks entirely, so a file this pass did not reach needs two new looks. No
    // lock is needed, as only the sender's thread uses m_looks.
    m_looks = nextLooks;
    if (batch.isEmpty()) {
        return unsettled ? -2 : -1;
    }
    const QString tgPath = gate.tgPath;

    std::vector<PortalFile> portals;
    // The lists below hold pointers into this vector; reserving the full batch size keeps
    // push_back() from moving the elements and leaving those pointers dangling.
    portals.reserve(size_t(batch.size()));
    QList<PortalFile*> files;
    QList<PortalFile*> folders;
    for (const DispatchLiveFile& entry : batch) {
        if (entry.type != 0 && entry.type != 1) {
            continue;
        }
        portals.push_back(MakePortalFile(entry));
        (entry.type == 1 ? files : folders).append(&portals.back());
    }
    QString pkgID;
    QList<FileStat_t> listed;
    int code = m_pCalls->CreatePackagePortalV3(gate.projectID, PackageTitle(batch.first()),
                                               gate.notes, gate.receiverIDs, files, folders, pkgID);
    if (code == 0) {
        code = m_pCalls->GetUploadPackageFiles(pkgID, listed);
    }
    if (code != 0) {
        LogError(tgPath, "[FileAutoSend] Create new package failed:" + QString::number(code));
        // Nothing has been dequeued yet and the looks are kept, so the next pass can pick the same
        // files again at once.
        return -2;
    }

    QList<TGFile> rows;
    for (int position = 0; position < batch.size(); ++position) {
        rows.append(MakeRow(batch.at(position), position, pkgID, gate.projectID, listed));
    }
    if (!m_pDataManager->InsertLocalTGFile(tgPath, rows)) {
        LogError(tgPath, "[FileAutoSend] Insert package:" + pkgID + " to local tgfile.db failed");
        return 0;
    }
    // Done only after the rows are stored, so a failed insert leaves the entries in the queue.
    Dequeue(tgPath, batch);
    for (const DispatchLiveFile& entry : batch) {
        // A path queued again later must then settle afresh instead of matching a look from before
        // this upload.
        m_looks.remove(entry.filePath);
    }

    RealTimeTask task;
    code = m_pCalls->CreateUploadTask(tgPath, pkgID, 1, task);
    if (code != 0) {
        LogError(tgPath, "[FileAutoSend] Create new task for package:" + pkgID +
                             " failed:" + QString::number(code));
        return -2;
    }
    for (TGFile& row : rows) {
        row.taskID = task.taskId;
    }
    // A failure is only logged: the upload task already exists, so the pass still counts as having
    // made a package.
    if (!m_pDataManager->UpdateLocalTGFile(tgPath, rows)) {
        LogError(tgPath, "[FileAutoSend] UpdateLocalTGFile failed");
    }
    LogInfo(tgPath, "[FileAutoSend] [new task] task_id:" + task.taskId + " task_name:" +
                        task.taskName + " task_size:" + QString::number(quint64(task.taskSize)) +
                        " file_num:" + QString::number(task.fileNum) + " pkg_id:" + task.packageId);
    return 0;
}
