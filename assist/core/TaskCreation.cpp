// Task creation: a package or a list of server files becomes one queued upload or download
// task, stored, announced to the cache and the web page, and started as the plans allow.
#include "core/TaskService.h"

#include "base/Clock.h"
#include "base/TraceDebug.h"
#include "base/UniqueString.h"
#include "core/CoreResult.h"
#include "core/UploadSources.h"

#include "dispatch/NorixCache.h"
#include "dispatch/NorixDao.h"
#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"
#include "dispatch/TaskViews.h"

#include <QTime>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kPageSize = 200;
// The first ask plus 30 retries. With the pause below, a query that keeps failing holds its caller
// for 30 seconds of waiting on top of the queries themselves.
constexpr int kQueryAttempts = 31;
constexpr qint64 kRetryPauseMs = 1000;

// Trace texts of the retrying forms; empty for the forms that ask once.
struct RetryTexts {
    QString packageRetry;  // + id + " fail: " + code + ", retrying " + n + " ..."
    QString packageGaveUp;
    QString pageRetry;   // + id + " files fail: " + code + ", retrying " + n + " ..."
    QString pageGaveUp;  // + id (+ " files fail: " + code, or " files fail return")
    bool pageGaveUpWithCode = false;
};

// Both sets are filled by position, so the order of the fields in RetryTexts must not change
// without them.
const RetryTexts kGateUploadTexts{"[CreateUploadTask] get package: ", "get package fail return",
                                  "[CreateUploadTask] get package: ", "get pkg: ", true};
const RetryTexts kDownloadTexts{
    "[CreateDownloadTask] get pkg: ", "[CreateDownloadTask] get package fail return",
    "[CreateDownloadTask] get pkg: ", "[CreateDownloadTask] get pkg: ", false};

// One query asked up to 31 times, a second apart, or once without retry texts.
template <typename Query>
int AskWithRetries(const RetryTexts* texts, const QString& pkgID, bool page, Query query) {
    const int attempts = texts ? kQueryAttempts : 1;
    int result = 0;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        result = query();
        if (result == 0) return 0;
        // Leaves before the trace and the pause, so giving up costs no extra second. It also
        // protects the next statement: without texts there is only one attempt, and the null
        // pointer is never read.
        if (attempt == attempts) break;
        TraceDebug((page ? texts->pageRetry : texts->packageRetry) + pkgID +
                   (page ? " files fail: " : " fail: ") + QString::number(result) + ", retrying " +
                   QString::number(attempt) + " ...");
        nrx::currentClock().sleepMs(kRetryPauseMs);
    }
    if (texts) {
        if (!page) {
            TraceDebug(texts->packageGaveUp);
        } else if (texts->pageGaveUpWithCode) {
            TraceDebug(texts->pageGaveUp + pkgID + " files fail: " + QString::number(result));
        } else {
            TraceDebug(texts->pageGaveUp + pkgID + " files fail return");
        }
    }
    return result;
}

// The caller must pass the package this very record belongs to, since title and project are taken
// from it. Each file starts stopped, not enabled and with zeroed transfer detail.
void FillFile(DispatchFile* file, const FileStat_t& record, const PackageStat_t& package,
              const QString& taskId) {
    file->fileID = QString::fromUtf8(record.fileId);
    file->fileComposition = record.composition;
    file->fileName = QString::fromUtf8(record.name);
    file->fileType = record.type;
    file->fileSize = static_cast<uint64_t>(record.size);
    file->filePath = QString::fromUtf8(record.path);
    file->filePath_Abs = QString::fromUtf8(record.absolutePath);
    file->pkgID = QString::fromUtf8(package.packageId);
    file->title = QString::fromUtf8(package.title);
    file->projectID = QString::fromUtf8(package.projectId);
    file->projectName = QString::fromUtf8(package.projectName);
    file->fileState = Stopped;
    file->task_id = taskId;
    std::memset(&file->transferDetail, 0, sizeof(file->transferDetail));
    file->changed = 1;
    file->enabled = 0;
}

void FillTaskHead(DispatchTask* task, NRXDirection direction, const QString& taskId,
                  const FileStat_t& first, const PackageStat_t& package) {
    task->task_id = taskId;
    task->task_name = QString::fromUtf8(first.name);
    task->task_type = direction;
    task->task_buildTime = static_cast<quint32>(nrx::currentClock().epochSeconds());
    task->pkgID = QString::fromUtf8(package.packageId);
    task->title = QString::fromUtf8(package.title);
    task->projectID = QString::fromUtf8(package.projectId);
    task->projectName = QString::fromUtf8(package.projectName);
}

// Hands a task to destroy_task on every early return, so a half-built task and its failures need
// no cleanup code of their own.
struct TaskDeleter {
    void operator()(DispatchTask* task) const { destroy_task(task); }
};
using TaskPtr = std::unique_ptr<DispatchTask, TaskDeleter>;

// Upload plan 0 starts at once; plan 2 once its time of day has passed; any other waits.
bool UploadPlanAllowsStart(const SettingOptions& settings) {
    if (settings.UploadPlanMode == 0) return true;
    if (settings.UploadPlanMode != 2) return false;
    const QTime plan = QTime::fromString(settings.UploadPlanTime, "hh:mm:ss");
    // A time that does not parse as hh:mm:ss makes the task wait instead of starting it at once.
    if (!plan.isValid()) return false;
    // Only the time of day counts, and it must be strictly later. For a plan of 22:00:00, which is
    // 79200000 ms into the day, a task made at 21:59 or exactly at 22:00 waits, one made at 23:00
    // starts, and one made at 00:30 waits again.
    return nrx::currentClock().localNow().time().msecsSinceStartOfDay() >
           plan.msecsSinceStartOfDay();
}

}  // namespace

// Uploads start when asked and the upload plan allows; file downloads when asked and no
// download plan holds them; package downloads always.
bool TaskService::StartRuleAllows(NRXDirection direction, bool packageForm, int start) {
    if (direction == NRX_UPLOAD) {
        // The settings are copied at the time of the call. Both creators call this after their
        // server queries, so a plan changed during those still counts.
        return start != 0 && UploadPlanAllowsStart(m_Host.CopyTaskSettings().options);
    }
    if (packageForm) return true;
    if (start == 0) return false;
    return m_Host.CopyTaskSettings().options.DownloadPlanMode == 0;
}

// Expects files to be empty on entry, because the end of paging is judged by the size of the whole
// list. On failure it returns the last query's code and files may hold the pages fetched so far.
int TaskService::GatherPackageFiles(NRXDirection direction, const QString& pkgID, bool retrying,
                                    PackageStat_t& package, QList<FileStat_t>& files) {
    const RetryTexts* texts =
        retrying ? (direction == NRX_UPLOAD ? &kGateUploadTexts : &kDownloadTexts) : nullptr;
    std::memset(&package, 0, sizeof(package));
    if (int result = AskWithRetries(
            texts, pkgID, false, [&] { return GetPackageOnServer(direction, pkgID, &package); })) {
        return result;
    }
    // Paging ends on an empty page or once the count reaches the latest total, so a
    // server whose pages and total disagree cannot keep it going.
    for (int pageNum = 1;; ++pageNum) {
        int total = 0;
        const int before = files.size();
        if (int result = AskWithRetries(texts, pkgID, true, [&] {
                // Each attempt first drops what a failed one may have appended for this page, so a
                // retry cannot list files twice.
                files.erase(files.begin() + before, files.end());
                return GetPackageFilesOnServer(direction, pkgID, pageNum, kPageSize, &total, files);
            })) {
            return result;
        }
        // With 450 files and a total of 450 the size runs 200, 400, 450 and page 3 ends it. If the
        // total claimed 500, page 4 would add nothing and end it instead.
        if (files.size() == before || files.size() >= total) return 0;
    }
}

int TaskService::CreatePackageTask(NRXDirection direction, const QString& tgPath,
                                   const QString& pkgID, bool retrying, int notStored, int start,
                                   RealTimeTask& out) {
    // This use of the session ends with the statement, so none is held through the queries and
    // pauses below, which can be long. QueueNewTask takes its own and checks the parts again.
    if (int guard = m_Host.UseSession().guard) return guard;
    PackageStat_t package;
    QList<FileStat_t> records;
    if (int result = GatherPackageFiles(direction, pkgID, retrying, package, records)) {
        return result;
    }
    // An empty package is no error here: the call succeeds, creates no task and leaves out
    // untouched. CreateFileTask answers CORE_NO_FILES in the same case.
    if (records.isEmpty()) return CORE_OK;
    QStringList ids;
    for (const FileStat_t& record : records) ids << QString::fromUtf8(record.fileId);
    // Asked before anything is built or stored; any non-zero answer is returned to the caller as
    // it is.
    if (int queued = FilesQueued(direction, ids)) return queued;

    TaskPtr task(new DispatchTask);
    // The task id is made from the first file's id and the task name is the first file's name,
    // which is why the list must not be empty here.
    FillTaskHead(task.get(), direction, getuniquestring(ids.first()), records.first(), package);
    task->fileNum = records.size();
    task->fileNumFile = package.plainFileCount;
    task->tgPath = tgPath;
    for (const FileStat_t& record : records) {
        auto* file = new DispatchFile;
        FillFile(file, record, package, task->task_id);
        task->task_size += file->fileSize;
        task->files.append(file);
    }
    // release gives the task up to QueueNewTask, which owns it from its first line on and frees it
    // if it fails.
    return QueueNewTask(task.release(), true, notStored, StartRuleAllows(direction, true, start),
                        out);
}

int TaskService::CreateFileTask(NRXDirection direction, const QStringList& fileIDs, int start,
                                RealTimeTask& out) {
    if (int guard = m_Host.UseSession().guard) return guard;
    if (fileIDs.isEmpty()) return CORE_NO_FILES;
    // Comes before the server queries, so a request for files already queued ends without asking
    // the server.
    if (int queued = FilesQueued(direction, fileIDs)) return queued;
    QList<FileStat_t> records;
    if (int result = GetFilesOnServer(direction, fileIDs, records)) return result;
    if (records.isEmpty()) return CORE_NO_FILES;
    PackageStat_t package;
    std::memset(&package, 0, sizeof(package));
    const QString firstPackage = QString::fromUtf8(records.first().packageId);
    if (int result = GetPackageOnServer(direction, firstPackage, &package)) return result;

    TaskPtr task(new DispatchTask);
    FillTaskHead(task.get(), direction, getuniquestring(fileIDs.first()), records.first(), package);
    task->fileNum = fileIDs.size();
    task->fileNumFile = 0;
    // Remembers the package of the previous record, so a run of files from one package costs a
    // single query. For records from packages A, A, B, A there are three: A before the loop, then
    // B, then A once more.
    PackageStat_t held = package;
    for (const FileStat_t& record : records) {
        const QString recordPackage = QString::fromUtf8(record.packageId);
        if (recordPackage != QString::fromUtf8(held.packageId)) {
            // Cleared first so that no field of the previous package can carry over into files of
            // the next one.
            std::memset(&held, 0, sizeof(held));
            if (int result = GetPackageOnServer(direction, recordPackage, &held)) return result;
        }
        auto* file = new DispatchFile;
        FillFile(file, record, held, task->task_id);
        task->task_size += file->fileSize;
        task->files.append(file);
    }
    return QueueNewTask(task.release(), false, CORE_NOT_STORED,
                        StartRuleAllows(direction, false, start), out);
}

// Takes the task: stores it, queues it, answers it, clears earlier download state,
// announces it and starts it when asked.
int TaskService::QueueNewTask(DispatchTask* made, bool packageForm, int notStored, bool start,
                              RealTimeTask& out) {
    TaskPtr task(made);
    const NRXDirection direction = task->task_type == NRX_UPLOAD ? NRX_UPLOAD : NRX_DOWNLOAD;
    QString taskId;  // as stored: a clash with an existing task's id renames it
    // The package id and the file ids are copied now because the task belongs to the dispatcher
    // after AppendDispatchTask and is not touched again here.
    const QString pkgID = task->pkgID;
    QStringList ids;
    for (DispatchFile* file : qAsConst(task->files)) {
        ids << file->fileID;
        // An upload sends the file its path names now, and only that file, in every run.
        if (direction == NRX_UPLOAD && file->fileComposition != kMergedEntry) {
            file->source = IdentifySource(file->filePath_Abs);
        }
    }
    NRXHandle_t* kit = nullptr;
    NorixCache* cache = nullptr;
    {
        // The session may close meanwhile; its store and dispatchers are then gone.
        SessionUse use = m_Host.UseSession();
        NorixDispatch* dispatch = use.parts.Dispatch(direction);
        // Returning here or on the next line still owns the task, so TaskPtr frees it.
        if (!use.parts.dao || !dispatch) return CORE_PART_MISSING;
        if (!use.parts.dao->InsertDispatchTask(task.get())) return notStored;
        taskId = task->task_id;
        // StoredTaskView replaces the whole of out, so the caller's values are saved around it.
        // tgPath is always put back, fileNumFile only for a file task, while a package task takes
        // the count from its stored view.
        const int callersFileNumFile = out.fileNumFile;
        const QString callersTgPath = out.tgPath;
        out = StoredTaskView(*task);
        out.tgPath = callersTgPath;
        if (!packageForm) out.fileNumFile = callersFileNumFile;
        // Must follow the view above, since release leaves the local pointer empty.
        dispatch->AppendDispatchTask(task.release());
        kit = use.parts.kit;
        cache = use.parts.cache;
    }

    if (direction == NRX_DOWNLOAD) {
        // Only a package download resets the whole package on the server; the kit's transfer
        // detail is reset for both forms, file by file. This happens before the task is started
        // below, so old detail is gone by then.
        if (packageForm) ResetDownloadPKGOnServer(pkgID);
        std::vector<QByteArray> buffers;
        std::vector<const char*> pointers;
        buffers.reserve(ids.size());
        for (const QString& id : qAsConst(ids)) {
            // The cut is at 127 bytes of UTF-8, not characters. The kit gets plain pointers into
            // these arrays, so buffers must live until the call returns.
            buffers.push_back(id.toUtf8().left(127));
            pointers.push_back(buffers.back().constData());
        }
        NRXC_ResetFilesTransferDetail(kit, NRX_DOWNLOAD, pointers.data(),
                                      static_cast<int>(pointers.size()));
    }
    if (direction == NRX_UPLOAD) {
        // The cache learns of the task before it is announced, so a listener that asks for it in
        // response, as through GetTask, can find it there.
        cache->NewUploadTask(out);
        m_Host.AnnounceTask(taskId, UploadTaskCreated);
    } else {
        cache->NewDownloadTask(out);
        m_Host.AnnounceTask(taskId, DownloadTaskCreated);
    }
    if (start) {
        // A second use of the session, as the first ended with its block. If there is no
        // dispatcher any more, the task stays stored but unstarted and the call still returns
        // CORE_OK.
        SessionUse use = m_Host.UseSession();
        if (NorixDispatch* dispatch = use.parts.Dispatch(direction)) {
            dispatch->StartDispatchTask(taskId);
        }
    }
    return CORE_OK;
}

// Asks the server with retries and keeps the target path, unlike the plain package upload below,
// which asks once, has no path and reports a failed insert with a code of its own.
int TaskService::CreateGateUploadTask(const QString& tgPath, const QString& pkgID, int start,
                                      RealTimeTask& task) {
    return CreatePackageTask(NRX_UPLOAD, tgPath, pkgID, true, CORE_NOT_STORED, start, task);
}

int TaskService::CreatePackageUploadTask(const QString& pkgID, int start, RealTimeTask& task) {
    return CreatePackageTask(NRX_UPLOAD, QString(), pkgID, false, CORE_UPLOAD_NOT_STORED, start,
                             task);
}

int TaskService::CreatePackageDownloadTask(const QString& pkgID, RealTimeTask& task) {
    // The 1 has no influence: StartRuleAllows lets package downloads start before it looks at
    // start or at the download plan.
    return CreatePackageTask(NRX_DOWNLOAD, QString(), pkgID, true, CORE_NOT_STORED, 1, task);
}
