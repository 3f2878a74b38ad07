// Task views and commands for the web page: lists from the snapshot cache, single tasks and
// files from the queue or the task database, and the queue commands of each direction.
// Every operation holds one use of the session for its whole length.
#include "core/TaskService.h"

#include "core/CoreResult.h"

#include "dispatch/NorixCache.h"
#include "dispatch/NorixDao.h"
#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"
#include "dispatch/TaskViews.h"

#include <QSet>

namespace {

constexpr int kPageSize = 200;

// Pages count from 1, and a zero page number or size asks for everything. With 450 tasks and a
// size of 200, page 3 covers 400 up to 600 and the list's end cuts it to the last 50; a page past
// the end adds nothing. The products are taken in 64 bits so that large arguments do not overflow.
void AppendPage(const QList<RealTimeTask>& all, int pageNum, int pageSize,
                QList<RealTimeTask>& tasks) {
    if (pageNum == 0 || pageSize == 0) {
        tasks.append(all);
        return;
    }
    const qint64 from = static_cast<qint64>(pageNum - 1) * pageSize;
    const qint64 to = static_cast<qint64>(pageNum) * pageSize;
    for (qint64 i = std::max<qint64>(from, 0); i < to && i < all.size(); ++i) tasks.append(all[i]);
}

void UnfinishedTasks(NorixCache* cache, NRXDirection direction, QList<RealTimeTask>& all) {
    direction == NRX_UPLOAD ? cache->GetUnfinishedUploadTaskList(all)
                            : cache->GetUnfinishedDownloadTaskList(all);
}

}  // namespace

int TaskService::GetUnfinishedTaskList(NRXDirection direction, int pageNum, int pageSize,
                                       int* total, QList<RealTimeTask>& tasks) {
    SessionUse use = m_Host.UseSession();
    if (use.guard) return use.guard;
    QList<RealTimeTask> all;
    UnfinishedTasks(use.parts.cache, direction, all);
    // The total is the count before paging, so a caller can work out how many pages there are; it
    // may pass null if it does not care.
    if (total) *total = all.size();
    AppendPage(all, pageNum, pageSize, tasks);
    return CORE_OK;
}

int TaskService::GetFinishedTaskList(int pageNum, int pageSize, int* total,
                                     QList<RealTimeTask>& tasks) {
    SessionUse use = m_Host.UseSession();
    if (use.guard) return use.guard;
    int count = 0;
    QList<DispatchTask*> stored;
    // Here the database does the paging, unlike the unfinished list, which is fetched whole and
    // cut by AppendPage.
    use.parts.dao->SearchFinishedDispatchTask(pageNum, pageSize, &count, &stored);
    if (total) *total = count;
    for (DispatchTask* task : qAsConst(stored)) {
        // The view is built before the row is freed, and the row is freed whether or not it is
        // listed. Rows whose view is not Finished are dropped after paging, so a page can be
        // shorter than the reported total suggests.
        const RealTimeTask view = StoredTaskView(*task);
        if (view.taskState == Finished) tasks.append(view);
        destroy_task(task);
    }
    return CORE_OK;
}

// Asks the cache first, where 0 means found, and falls back to the database for tasks the cache
// does not hold. Only a miss in both gives CORE_NOT_FOUND.
int TaskService::GetTask(NRXDirection direction, const QString& taskID, RealTimeTask& task) {
    SessionUse use = m_Host.UseSession();
    if (use.guard) return use.guard;
    if ((direction == NRX_UPLOAD ? use.parts.cache->GetUploadTask(taskID, task)
                                 : use.parts.cache->GetDownloadTask(taskID, task)) == 0) {
        return CORE_OK;
    }
    DispatchTask stored;
    if (!use.parts.dao->SearchDispatchTask(taskID, &stored)) return CORE_NOT_FOUND;
    task = StoredTaskView(stored);
    // The task itself is a local, so only its files, held by raw pointers, are released one by
    // one; destroy_task is for tasks on the heap.
    for (DispatchFile* file : qAsConst(stored.files)) destroy_file(file);
    return CORE_OK;
}

int TaskService::GetFileList(NRXDirection direction, const QString& taskID,
                             QList<RealTimeFile>& files) {
    SessionUse use = m_Host.UseSession();
    if (use.guard) return use.guard;
    // Only -1 sends the search on to the database; any other result means the queue has answered,
    // even with an empty list.
    if (use.parts.Dispatch(direction)->GetRealTimeFileList(taskID, files) != -1) return CORE_OK;
    QList<DispatchFile*> stored;
    if (!use.parts.dao->SearchDispatchFile(taskID, &stored)) return CORE_NOT_FOUND;
    for (DispatchFile* file : qAsConst(stored)) {
        files.append(StoredFileView(*file));
        destroy_file(file);
    }
    return CORE_OK;
}

int TaskService::SearchUnfinishedTasks(NRXDirection direction, const QString& pkgID,
                                       QList<RealTimeTask>& tasks) {
    SessionUse use = m_Host.UseSession();
    if (use.guard) return use.guard;
    QList<RealTimeTask> all;
    UnfinishedTasks(use.parts.cache, direction, all);
    // The package id must match exactly. No match is still CORE_OK, with nothing appended.
    for (const RealTimeTask& task : qAsConst(all)) {
        if (task.packageId == pkgID) tasks.append(task);
    }
    return CORE_OK;
}

int TaskService::GetTransferringTaskList(QList<RealTimeTask>& tasks) {
    SessionUse use = m_Host.UseSession();
    if (use.guard) return use.guard;
    // Both calls fill the same list, uploads first, so the order of the two lines is the order the
    // caller sees.
    use.parts.cache->GetUploadingTaskList(tasks);
    use.parts.cache->GetDownloadingTaskList(tasks);
    return CORE_OK;
}

// Paging ends on an empty page as well as on the reported total.
int TaskService::GetUploadPackageFiles(const QString& pkgID, QList<FileStat_t>& files) {
    // The guard is read from a temporary, so this use of the session ends with the statement and
    // is not held during the server queries below.
    if (int guard = m_Host.UseSession().guard) return guard;
    int collected = 0;
    for (int pageNum = 1;; ++pageNum) {
        int total = 0;
        // A fresh list per page lets collected count only what this call fetched, whatever files
        // held on entry. With a total of 450 the count runs 200, 400, 450 and the third page ends
        // the loop. If a later page fails, the earlier ones stay in files.
        QList<FileStat_t> page;
        if (int result =
                GetPackageFilesOnServer(NRX_UPLOAD, pkgID, pageNum, kPageSize, &total, page)) {
            return result;
        }
        files.append(page);
        collected += page.size();
        if (page.isEmpty() || collected >= total) return CORE_OK;
    }
}

int TaskService::DeleteFiles(NRXDirection direction, const QString& taskID,
                             const QStringList& fileIDs) {
    SessionUse use = m_Host.UseSession();
    if (use.guard) return use.guard;
    // The queue lets go of the files before their rows are deleted. Its result is not consulted,
    // so files of a task that is only in the database are deleted as well. The announcement waits
    // until the database has succeeded.
    use.parts.Dispatch(direction)->RemoveDispatchFile(taskID, fileIDs);
    if (!use.parts.dao->DeleteDispatchFile(taskID, fileIDs)) return CORE_NOT_STORED;
    m_Host.AnnounceTask(taskID,
                        direction == NRX_UPLOAD ? UploadFilesDeleted : DownloadFilesDeleted);
    return CORE_OK;
}

int TaskService::DeleteUploadTasks(const QStringList& taskIDs) {
    SessionUse use = m_Host.UseSession();
    if (use.guard) return use.guard;
    // Only the bit-rate files of tasks the database held before this deletion go.
    QSet<QString> known;
    for (const QString& taskID : taskIDs) {
        // Has to be asked before DeleteDispatchTask, after which the database would know none of
        // these ids.
        if (use.parts.dao->HasDispatchTask(taskID)) known.insert(taskID);
    }
    use.parts.upload->RemoveDispatchTask(taskIDs);
    QStringList merged;
    // The merged files are looked up by task id, so this too comes before the tasks leave the
    // database.
    use.parts.dao->SearchMergeFile(taskIDs, merged);
    if (!merged.isEmpty()) use.parts.dao->DeleteSmallFile(merged);
    if (!use.parts.dao->DeleteDispatchTask(taskIDs)) return CORE_NOT_STORED;
    for (const QString& taskID : taskIDs) {
        // Reached only after the database deletion succeeded. Every id passed in is announced,
        // also one the database did not know; the flag passed on the next line tells the two
        // apart.
        m_Host.AnnounceTask(taskID, UploadTasksDeleted);
        m_Host.RemoveTaskBitRate(taskID, known.contains(taskID));
    }
    return CORE_OK;
}

int TaskService::DeleteDownloadTasks(const QStringList& taskIDs) {
    SessionUse use = m_Host.UseSession();
    if (use.guard) return use.guard;
    use.parts.download->RemoveDispatchTask(taskIDs);
    if (!use.parts.dao->DeleteDispatchTask(taskIDs)) return CORE_NOT_STORED;
    for (const QString& taskID : taskIDs) m_Host.AnnounceTask(taskID, DownloadTasksDeleted);
    return CORE_OK;
}

int TaskService::MoveTask(NRXDirection direction, const QString& taskID,
                          std::optional<QueueMove> move) {
    SessionUse use = m_Host.UseSession();
    if (use.guard) return use.guard;
    // Checked after the guard, so a session that cannot be used is reported ahead of a missing
    // move.
    if (!move) return CORE_NOT_QUEUED;
    NorixDispatch* dispatch = use.parts.Dispatch(direction);
    // Starts as a failure, so a value outside the four cases reports CORE_NOT_QUEUED instead of
    // success.
    int result = -1;
    switch (*move) {
        case QueueMove::Up:
            result = dispatch->MoveDispatchTask2Up(taskID);
            break;
        case QueueMove::Down:
            result = dispatch->MoveDispatchTask2Down(taskID);
            break;
        case QueueMove::ToBeginning:
            result = dispatch->MoveDispatchTask2Begin(taskID);
            break;
        case QueueMove::ToEnd:
            result = dispatch->MoveDispatchTask2End(taskID);
            break;
    }
    return result == -1 ? CORE_NOT_QUEUED : CORE_OK;
}

int TaskService::SetTaskIndex(NRXDirection direction, const QString& taskID, int index) {
    SessionUse use = m_Host.UseSession();
    if (use.guard) return use.guard;
    // The dispatcher takes the index first and the task id second, the reverse of this method's
    // own order.
    return use.parts.Dispatch(direction)->SetDispatchTaskIndex(index, taskID) == -1
               ? CORE_NOT_QUEUED
               : CORE_OK;
}

int TaskService::StartUploadTask(const QString& taskID) {
    SessionUse use = m_Host.UseSession();
    if (use.guard) return use.guard;
    RealTimeTask task;
    // Called for its result only: an id unknown to cache and database gives CORE_NOT_FOUND, while
    // a known task the queue cannot start gives CORE_NOT_QUEUED. GetTask takes a second use of the
    // session while this one is held, so uses must be able to nest.
    if (int result = GetTask(NRX_UPLOAD, taskID, task)) return result;
    return use.parts.upload->StartDispatchTask(taskID) == -1 ? CORE_NOT_QUEUED : CORE_OK;
}

int TaskService::StartDownloadTask(const QString& taskID) {
    SessionUse use = m_Host.UseSession();
    if (use.guard) return use.guard;
    // There is no lookup beforehand as for uploads, so every refusal by the queue is reported as
    // CORE_NOT_FOUND.
    return use.parts.download->StartDispatchTask(taskID) == -1 ? CORE_NOT_FOUND : CORE_OK;
}

int TaskService::StopTask(NRXDirection direction, const QString& taskID) {
    SessionUse use = m_Host.UseSession();
    if (use.guard) return use.guard;
    // The kit's "stop pending" passes through: the stop stands, its thread is not back yet.
    const int result = use.parts.Dispatch(direction)->StopDispatchTask(taskID);
    // Callers must not take every non-zero result for a failure; only -1 is translated here.
    return result == -1 ? CORE_NOT_QUEUED : result;
}
