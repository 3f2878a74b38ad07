// Task views and commands for the web page: lists from the snapshot cache, single tasks and
// files from the queue or the task database, and the queue commands of each direction.
// Every operation uses the session's parts under the session lock.
#include "core/NorixCore.h"

#include "core/TaskViews.h"

#include "dispatch/NorixCache.h"
#include "dispatch/NorixDao.h"
#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"

#include <QSet>

namespace {

// Answers task queries and carries out queue commands for both directions, where type 0 means
// upload and any other number download. Lists of unfinished tasks come from the session's cache; a
// single task or file list is sought in the cache or queue first and in the database only when
// that misses. Deletions run the other way round in effect: the queue lets go first, then the
// database, and event_task is emitted only after the database has agreed. The public methods for
// one direction mostly forward to a shared one, and results are CORE_OK, a guard code or one of
// these constants.
constexpr int kNotFound = 3;
// Returned when the database delete fails; by then the queue removal before it has already been
// made.
constexpr int kNotStored = 5;
constexpr int kNotQueued = 6;
constexpr int kPageSize = 200;

// Pages count from 1 and are appended to what the caller's list holds. With 120 tasks and a size
// of 50, page 3 gives from 100 and to 150, and the size check ends it after index 119. A page past
// the end adds nothing.
void AppendPage(const QList<RealTimeTask>& all, int pageNum, int pageSize,
                QList<RealTimeTask>& tasks) {
    // A zero in either number means no paging: the whole list is returned.
    if (pageNum == 0 || pageSize == 0) {
        tasks.append(all);
        return;
    }
    // Widened before multiplying, as a large page number times the size could overflow an int.
    const qint64 from = static_cast<qint64>(pageNum - 1) * pageSize;
    const qint64 to = static_cast<qint64>(pageNum) * pageSize;
    for (qint64 i = std::max<qint64>(from, 0); i < to && i < all.size(); ++i) tasks.append(all[i]);
}

}  // namespace

// The guard plus the session lock, held by the caller for the whole operation.
#define NRX_SESSION_OPERATION()              \
    const SessionUse session = UseSession(); \
    if (int guard = CheckSession()) return guard

int NorixCore::GetUnfinishedTaskList(int type, int pageNum, int pageSize, int* total,
                                     QList<RealTimeTask>& tasks) {
    // The macro declares a local named session that keeps the lock until the method returns, so it
    // has to stand at method scope; under an unbraced if, the lock would end at once.
    NRX_SESSION_OPERATION();
    QList<RealTimeTask> all;
    type == 0 ? m_Session->Cache()->GetUnfinishedUploadTaskList(all)
              : m_Session->Cache()->GetUnfinishedDownloadTaskList(all);
    // The total is the full count before paging, and callers may pass null if they don't need it.
    if (total) *total = all.size();
    AppendPage(all, pageNum, pageSize, tasks);
    return CORE_OK;
}

int NorixCore::GetUnfinishedUploadTaskList(int pageNum, int pageSize, int* total,
                                           QList<RealTimeTask>& tasks) {
    return GetUnfinishedTaskList(0, pageNum, pageSize, total, tasks);
}

int NorixCore::GetUnfinishedDownloadTaskList(int pageNum, int pageSize, int* total,
                                             QList<RealTimeTask>& tasks) {
    return GetUnfinishedTaskList(1, pageNum, pageSize, total, tasks);
}

int NorixCore::GetFinishedTaskList(int pageNum, int pageSize, int* total,
                                   QList<RealTimeTask>& tasks) {
    NRX_SESSION_OPERATION();
    int count = 0;
    QList<DispatchTask*> stored;
    m_Session->Parts().dao->SearchFinishedDispatchTask(pageNum, pageSize, &count, &stored);
    // This is the count the database reported; the Finished filter below does not lower it, so a
    // page can hold fewer tasks than asked for.
    if (total) *total = count;
    for (DispatchTask* task : qAsConst(stored)) {
        const RealTimeTask view = StoredTaskView(*task);
        if (view.taskState == Finished) tasks.append(view);
        // The rows belong to this method, so those the filter skips are destroyed too, after the
        // view has been made.
        destroy_task(task);
    }
    return CORE_OK;
}

int NorixCore::GetTask(int type, const QString& taskID, RealTimeTask& task) {
    NRX_SESSION_OPERATION();
    // The cache answers 0 for a hit. ApplyTaskEvent takes a finished task out of the cache, so
    // such a task is looked up in the database below, by its ID alone and without regard to type.
    if ((type == 0 ? m_Session->Cache()->GetUploadTask(taskID, task)
                   : m_Session->Cache()->GetDownloadTask(taskID, task)) == 0) {
        return CORE_OK;
    }
    DispatchTask stored;
    if (!m_Session->Parts().dao->SearchDispatchTask(taskID, &stored)) return kNotFound;
    task = StoredTaskView(stored);
    // The task itself is a local, but its files are separate objects that have to be destroyed one
    // by one, once the view is built.
    for (DispatchFile* file : qAsConst(stored.files)) destroy_file(file);
    return CORE_OK;
}

int NorixCore::GetUploadTask(const QString& taskID, RealTimeTask& task) {
    return GetTask(0, taskID, task);
}

int NorixCore::GetDownloadTask(const QString& taskID, RealTimeTask& task) {
    return GetTask(1, taskID, task);
}

int NorixCore::GetFileList(int type, const QString& taskID, QList<RealTimeFile>& files) {
    NRX_SESSION_OPERATION();
    // Only -1 sends the search on to the database; a queued task with no files still counts as an
    // answer.
    if (DispatchOf(type)->GetRealTimeFileList(taskID, files) != -1) return CORE_OK;
    QList<DispatchFile*> stored;
    if (!m_Session->Parts().dao->SearchDispatchFile(taskID, &stored)) return kNotFound;
    for (DispatchFile* file : qAsConst(stored)) {
        files.append(StoredFileView(*file));
        destroy_file(file);
    }
    return CORE_OK;
}

int NorixCore::GetUploadFileList(const QString& taskID, QList<RealTimeFile>& files) {
    return GetFileList(0, taskID, files);
}

int NorixCore::GetDownloadFileList(const QString& taskID, QList<RealTimeFile>& files) {
    return GetFileList(1, taskID, files);
}

int NorixCore::SearchUnfinishedTasks(int type, const QString& pkgID, QList<RealTimeTask>& tasks) {
    NRX_SESSION_OPERATION();
    QList<RealTimeTask> all;
    type == 0 ? m_Session->Cache()->GetUnfinishedUploadTaskList(all)
              : m_Session->Cache()->GetUnfinishedDownloadTaskList(all);
    for (const RealTimeTask& task : qAsConst(all)) {
        // No match is not an error: the caller's list stays as it was and the result is CORE_OK.
        if (task.packageId == pkgID) tasks.append(task);
    }
    return CORE_OK;
}

int NorixCore::SearchUnfinishedUploadTasks(const QString& pkgID, QList<RealTimeTask>& tasks) {
    return SearchUnfinishedTasks(0, pkgID, tasks);
}

int NorixCore::SearchUnfinishedDownloadTasks(const QString& pkgID, QList<RealTimeTask>& tasks) {
    return SearchUnfinishedTasks(1, pkgID, tasks);
}

int NorixCore::GetTransferringTaskList(QList<RealTimeTask>& tasks) {
    NRX_SESSION_OPERATION();
    m_Session->Cache()->GetUploadingTaskList(tasks);
    m_Session->Cache()->GetDownloadingTaskList(tasks);
    return CORE_OK;
}

// Paging ends on an empty page as well as on the reported total.
int NorixCore::GetUploadPackageFiles(const QString& pkgID, QList<FileStat_t>& files) {
    // Only the guard is used here, not the macro, so this method does not itself hold the session
    // lock across a run of server queries.
    if (int guard = CheckSession()) return guard;
    int collected = 0;
    for (int pageNum = 1;; ++pageNum) {
        int total = 0;
        QList<FileStat_t> page;
        // A failing page ends the call with that page's code, and the files of earlier pages stay
        // in the caller's list.
        if (int result = GetPackageFilesOnServer(0, pkgID, pageNum, kPageSize, &total, page)) {
            return result;
        }
        files.append(page);
        // Counts this call's files only, so entries already in the list don't end the paging
        // early. For a total of 450, full pages bring it to 200, 400 and then 450, which stops
        // after page 3.
        collected += page.size();
        if (page.isEmpty() || collected >= total) return CORE_OK;
    }
}

int NorixCore::DeleteFiles(int type, const QString& taskID, const QStringList& fileIDs) {
    NRX_SESSION_OPERATION();
    DispatchOf(type)->RemoveDispatchFile(taskID, fileIDs);
    if (!m_Session->Parts().dao->DeleteDispatchFile(taskID, fileIDs)) return kNotStored;
    // One event covers the whole set of files. It is emitted with the session lock still held, so
    // a directly connected slot runs under that lock.
    emit event_task(taskID, 0, type == 0 ? UploadFilesDeleted : DownloadFilesDeleted, 0);
    return CORE_OK;
}

int NorixCore::DeleteUploadFiles(const QString& taskID, const QStringList& fileIDs) {
    return DeleteFiles(0, taskID, fileIDs);
}

int NorixCore::DeleteDownloadFiles(const QString& taskID, const QStringList& fileIDs) {
    return DeleteFiles(1, taskID, fileIDs);
}

int NorixCore::DeleteUploadTasks(const QStringList& taskIDs) {
    NRX_SESSION_OPERATION();
    // Only the bit-rate files of tasks the database held before this deletion go.
    QSet<QString> known;
    for (const QString& taskID : taskIDs) {
        if (m_Session->Parts().dao->HasDispatchTask(taskID)) known.insert(taskID);
    }
    m_Session->Parts().upload->RemoveDispatchTask(taskIDs);
    QStringList merged;
    // The merged files are looked up by task ID, so this comes before the tasks themselves are
    // deleted from the database.
    m_Session->Parts().dao->SearchMergeFile(taskIDs, merged);
    if (!merged.isEmpty()) m_Session->Parts().dao->DeleteSmallFile(merged);
    // On failure no event goes out and no bit-rate file is removed, though the queue entries are
    // already gone.
    if (!m_Session->Parts().dao->DeleteDispatchTask(taskIDs)) return kNotStored;
    for (const QString& taskID : taskIDs) {
        emit event_task(taskID, 0, UploadTasksDeleted, 0);
        m_Session->RemoveBitRate(taskID,
                                 [&known](const QString& id) { return known.contains(id); });
    }
    return CORE_OK;
}

int NorixCore::DeleteDownloadTasks(const QStringList& taskIDs) {
    NRX_SESSION_OPERATION();
    m_Session->Parts().download->RemoveDispatchTask(taskIDs);
    if (!m_Session->Parts().dao->DeleteDispatchTask(taskIDs)) return kNotStored;
    for (const QString& taskID : taskIDs) emit event_task(taskID, 0, DownloadTasksDeleted, 0);
    return CORE_OK;
}

int NorixCore::MoveTask(int type, const QString& taskID, int operation) {
    NRX_SESSION_OPERATION();
    NorixDispatch* dispatch = DispatchOf(type);
    // An unknown operation leaves this at -1, so the caller gets kNotQueued just as for a task the
    // queue doesn't hold.
    int result = -1;
    switch (operation) {
        case 0:
            result = dispatch->MoveDispatchTask2Up(taskID);
            break;
        case 1:
            result = dispatch->MoveDispatchTask2Down(taskID);
            break;
        case 2:
            result = dispatch->MoveDispatchTask2Begin(taskID);
            break;
        case 3:
            result = dispatch->MoveDispatchTask2End(taskID);
            break;
        default:
            break;
    }
    return result == -1 ? kNotQueued : CORE_OK;
}

int NorixCore::MoveUploadTask(const QString& taskID, int operation) {
    return MoveTask(0, taskID, operation);
}

int NorixCore::MoveDownloadTask(const QString& taskID, int operation) {
    return MoveTask(1, taskID, operation);
}

int NorixCore::SetTaskIndex(int type, const QString& taskID, int index) {
    NRX_SESSION_OPERATION();
    // The dispatcher takes the index before the task ID, the reverse of this method's order.
    return DispatchOf(type)->SetDispatchTaskIndex(index, taskID) == -1 ? kNotQueued : CORE_OK;
}

int NorixCore::SetUploadTaskIndex(const QString& taskID, int index) {
    return SetTaskIndex(0, taskID, index);
}

int NorixCore::SetDownloadTaskIndex(const QString& taskID, int index) {
    return SetTaskIndex(1, taskID, index);
}

int NorixCore::StartUploadTask(const QString& taskID) {
    NRX_SESSION_OPERATION();
    RealTimeTask task;
    // Tells an unknown task (kNotFound) from one that is known but not in the queue (kNotQueued
    // below). The nested call enters the session lock a second time on this thread, so the lock
    // has to allow that.
    if (int result = GetUploadTask(taskID, task)) return result;
    return m_Session->Parts().upload->StartDispatchTask(taskID) == -1 ? kNotQueued : CORE_OK;
}

int NorixCore::StartDownloadTask(const QString& taskID) {
    NRX_SESSION_OPERATION();
    // A download missing from the queue gives kNotFound here, while stopping one gives kNotQueued.
    return m_Session->Parts().download->StartDispatchTask(taskID) == -1 ? kNotFound : CORE_OK;
}

int NorixCore::StopUploadTask(const QString& taskID) {
    NRX_SESSION_OPERATION();
    return m_Session->Parts().upload->StopDispatchTask(taskID) == -1 ? kNotQueued : CORE_OK;
}

int NorixCore::StopDownloadTask(const QString& taskID) {
    NRX_SESSION_OPERATION();
    return m_Session->Parts().download->StopDispatchTask(taskID) == -1 ? kNotQueued : CORE_OK;
}
