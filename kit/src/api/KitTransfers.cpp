// The exported transfer commands: send, receive, stop, progress and reset of one file.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/KitLog.h"
#include "compat/TextCopy.h"
#include "compat/file.h"
#include "compat/ostime.h"
#include "compat/threadpoll.h"
#include "engine/CUtilTransfer.h"
#include "engine/DownloadPaths.h"
#include "filemem/PartialFile.h"
#include "filemem/RecordStates.h"
#include "store/CCacheManage.h"
#include "store/CSqlOperator.h"
#include "verify/VerifyFiles.h"

namespace Norix {
namespace {

// Given to a folder entry as its mode whatever the folder on disk has; FillEntity reads the real
// mode for plain files only.
constexpr int kFolderMode = 0744;
constexpr size_t kTitleWidth = 150;

// Null for any other direction and while the handle has no such engine. StartTransfer and
// StopTransfer answer NRX_E_PART_MISSING then, and Live leaves its figures at zero.
CUtilTransfer* EngineOf(NRXHandle_t* handle, int direction) {
    if (direction == NRX_UPLOAD) return handle->uploadEngine.get();
    if (direction == NRX_DOWNLOAD) return handle->downloadEngine.get();
    return nullptr;
}

int TaskLimit(NRXHandle_t* handle) {
    std::lock_guard<std::mutex> lock(handle->lock);
    return handle->taskLimit;
}

// Both transfer commands after their argument checks. A transfer run on the calling
// thread leaves the last error at 0 and answers the transfer's result.
int StartTransfer(NRXHandle_t* handle, int direction, const char* fileId, const char* folder,
                  int flags) {
    if (!IsActive(handle)) return SetLastError(handle, NRX_E_NOT_ACTIVE);
    CUtilTransfer* engine = EngineOf(handle, direction);
    if (!engine) return SetLastError(handle, NRX_E_PART_MISSING);
    // Each engine counts only its own tasks, so uploads and downloads are each held to the full
    // limit. With a limit of 6, a seventh task is refused while six are listed.
    if (engine->TotalTask() >= TaskLimit(handle)) return SetLastError(handle, NRX_E_TASK_LIMIT);
    int rc = NRX_OK;
    // A send has no folder and passes null here; the engine gets an empty text in its place. On
    // failure the reason comes back in rc.
    HTransferTask_t* task = engine->BuildTransferTask(&rc, fileId, folder ? folder : "");
    if (!task) return SetLastError(handle, rc);
    if (flags & NRX_FLAG_POOL) {
        // The pool takes a plain function with one argument, so the direction is settled by the
        // choice of function and the task is all it is given.
        threadpoll_fn entry = direction == NRX_UPLOAD ? thread_upload : thread_download;
        if (!handle->pool || threadpoll_add_task(handle->pool.get(), entry, task) != 0) {
            // Never left listed against the task limit.
            engine->DiscardTask(task);
            return SetLastError(handle, NRX_E_POOL_REFUSED);
        }
        // Tells only that the task was queued, not how the transfer went. The task is not touched
        // after the pool has accepted it, since a worker may already be running it.
        return SetLastError(handle, NRX_OK);
    }
    SetLastError(handle, NRX_OK);
    return engine->Transferring(task);
}

int StopTransfer(NRXHandle_t* handle, int direction, const char* fileId) {
    if (!fileId) return SetLastError(handle, NRX_E_BAD_ARG);
    if (!IsActive(handle)) return SetLastError(handle, NRX_E_NOT_ACTIVE);
    CUtilTransfer* engine = EngineOf(handle, direction);
    if (!engine) return SetLastError(handle, NRX_E_PART_MISSING);
    return SetLastError(handle, engine->StopTransferring(fileId));
}

// A running transfer's figures, taken before the file's record is read: the running
// segment's bytes and the bytes finished before it change together.
struct LiveFigures {
    // Tells a transfer that has moved nothing yet from a file the engine does not list: both have
    // zero in the other figures.
    bool listed = false;
    uint64_t moved = 0;
    // In bits per second, since FillDetail reports it as the bit rate without scaling.
    uint64_t rate = 0;
    uint64_t finished = 0;
};

LiveFigures Live(NRXHandle_t* handle, int direction, const std::string& fileId) {
    LiveFigures live;
    if (CUtilTransfer* engine = EngineOf(handle, direction))
        engine->GetTransferValue(fileId, &live.moved, &live.rate, &live.finished, &live.listed);
    return live;
}

// Turns a record and its live figures into what the caller sees. A stopped file of 1000 bytes with
// 250 done in 10 s gets a bit rate of 250 * 8 / 10 = 200, 750 * 8 / 200 = 30 s remaining and 25
// percent.
void FillDetail(const NRXFile_t& file, const LiveFigures& live, TransferDetail_t* out) {
    std::memset(out, 0, sizeof *out);
    CopyText(out->fileId, file.File_ID);
    const int state = FileStateOf(&file);
    int64_t start = file.StartTime;
    int64_t finish = file.FinishTime;
    int64_t last = file.LastTime;
    // The time of a running transfer is counted up to now; for any other state it ends at the
    // record's last time.
    if (state == kFileTransferring) {
        struct timeval now {};
        time_now(&now);
        last = time_valuesec(now);
    }
    const int64_t pause = static_cast<int64_t>(file.TotalPauseTime);
    // Paused time does not count: start 100, last 400 and pause 50 give 250.
    const int64_t elapsed = last - pause - start;
    uint64_t done = file.FinishSize + file.TotalBytes;
    uint64_t rate = 0;
    if (state == kFileTransferring) {
        // The live sum replaces the record's figures, because adding both would count bytes twice.
        // A file marked as transferring that the engine does not list counts only its finished
        // size.
        done = live.listed ? live.finished + live.moved : file.FinishSize;
        rate = live.rate;
    }
    // Keeps the unsigned subtraction for the remaining time from wrapping round to a huge value,
    // and the percentage from passing 100.
    if (done > file.FileSize) done = file.FileSize;
    uint64_t bitRate = rate;
    // Without a live rate the average since the start stands in. The test on elapsed keeps out a
    // division by zero and a negative time turned into a huge unsigned one.
    if (bitRate == 0 && elapsed > 0) bitRate = done * 8 / static_cast<uint64_t>(elapsed);
    // An empty file counts as complete in any state, which also avoids dividing by its size.
    double percent = file.FileSize == 0
                         ? 100.0
                         : static_cast<double>(done) * 100.0 / static_cast<double>(file.FileSize);
    out->startTime = start < 0 ? 0 : start;
    out->finishTime = finish < 0 ? 0 : finish;
    out->lastTime = last < 0 ? 0 : last;
    out->pauseTime = pause;
    out->elapsed = elapsed;
    // 0 means either that nothing is left or that no rate is known yet; the state and the
    // percentage tell which.
    out->remaining = bitRate > 0 ? static_cast<int64_t>((file.FileSize - done) * 8 / bitRate) : 0;
    out->bytesDone = done;
    out->bitRate = bitRate;
    out->percent = percent < 0.0 || percent > 100.0 ? 0.0f : static_cast<float>(percent);
    out->state = state;
}

// A null entry becomes an empty id instead of being skipped, so each id keeps the index it has in
// the caller's array. The callers check fileIds for null first.
std::vector<std::string> IdList(const char** fileIds, int idCount) {
    std::vector<std::string> ids;
    for (int i = 0; i < idCount; ++i) ids.emplace_back(fileIds[i] ? fileIds[i] : "");
    return ids;
}

// On entry *count is the room in out, on success the number of entries written; an error leaves it
// unchanged. Entries follow the order of the cache's list, so the caller matches them by file id,
// not by position.
int FilesDetail(NRXHandle_t* handle, int direction, const char** fileIds, int idCount,
                TransferDetail_t* out, int* count) {
    if (!IsActive(handle)) return NRX_E_NOT_ACTIVE;
    if (!handle->restSession || !handle->cache) return NRX_E_PART_MISSING;
    if (idCount <= 0 || !fileIds || !out || !count) return NRX_E_BAD_ARG;
    const std::vector<std::string> ids = IdList(fileIds, idCount);
    // Runs parallel to ids: live[i] belongs to ids[i], which the lookup below relies on.
    std::vector<LiveFigures> live;
    for (const std::string& id : ids) live.push_back(Live(handle, direction, id));
    NRXFileList files;
    if (handle->cache->GetFileInfos(direction, ids, &files) != 0) return NRX_E_FILE_RECORD;
    int written = 0;
    for (const NRXFile_t* file : files) {
        // Records beyond the caller's room are dropped, and the call still succeeds.
        if (written >= *count) break;
        // The position in files says nothing about the position in ids, so the figures are found
        // by id. An id given twice finds its first place, which holds figures for the same file.
        const auto at = std::find(ids.begin(), ids.end(), file->File_ID);
        const LiveFigures figures =
            at == ids.end() ? LiveFigures() : live[static_cast<size_t>(at - ids.begin())];
        FillDetail(*file, figures, &out[written++]);
    }
    DestroyFileList(files);
    *count = written;
    return NRX_OK;
}

// Both engines must exist, whichever direction is asked for.
int FileDetail(NRXHandle_t* handle, int direction, const char* fileId, TransferDetail_t* out) {
    if (!fileId) return NRX_E_BAD_ARG;
    if (!IsActive(handle)) return NRX_E_NOT_ACTIVE;
    if (!handle->restSession || !handle->cache || !handle->uploadEngine || !handle->downloadEngine)
        return NRX_E_PART_MISSING;
    if (!out) return NRX_E_BAD_ARG;
    // Done before the lookup, so a file without a record leaves the caller a zeroed entry that
    // still carries its id. The failures above leave out untouched.
    std::memset(out, 0, sizeof *out);
    CopyText(out->fileId, fileId);
    const LiveFigures live = Live(handle, direction, fileId);
    NRXFile_t* file = handle->cache->GetFileInfo(direction, fileId);
    if (!file) return NRX_E_FILE_RECORD;
    FillDetail(*file, live, out);
    DestroyFile(file);
    return NRX_OK;
}

// Back to nothing done: the temporary download file goes too.
void ResetRecord(int direction, NRXFile_t* file) {
    // Only a temporary file's own name: the id is all the kit appends to the path.
    if (direction == NRX_DOWNLOAD && file->FileType == kFileTypeRegular && IsSafeId(file->File_ID))
        PartialFile(DownloadTempPath(file->FilePath_Abs, file->File_ID))
            .Remove(file->PartialIdentity);
    // Changes the record in memory only; the callers write it back to the store afterwards.
    for (NRXSegment_t* segment : file->SegmentList)
        if (segment) SetSegState(segment, kSegmentNew);
    ClearProgress(file);
}

int ResetFiles(NRXHandle_t* handle, int direction, const char** fileIds, int idCount) {
    if (!IsActive(handle)) return NRX_E_NOT_ACTIVE;
    if (!handle->store) return NRX_E_PART_MISSING;
    if (!fileIds || idCount <= 0) return NRX_E_BAD_ARG;
    NRXFileList files;
    // When the store finds nothing to hand over, nothing is reset and the call still answers
    // NRX_OK.
    if (handle->store->GetFileInfos(direction, IdList(fileIds, idCount), &files)) {
        for (NRXFile_t* file : files) ResetRecord(direction, file);
        handle->store->PersistentFileInfos(direction, files);
    }
    DestroyFileList(files);
    return NRX_OK;
}

int ResetFile(NRXHandle_t* handle, int direction, const char* fileId) {
    if (!fileId) return NRX_E_BAD_ARG;
    if (!IsActive(handle)) return NRX_E_NOT_ACTIVE;
    if (!handle->store) return NRX_E_PART_MISSING;
    bool exists = false;
    // A file the store does not know has no progress to clear, so this counts as success, as does
    // a query that fails.
    if (!handle->store->Query(&CSqlConnect::FileInfoExist, direction, fileId, &exists) || !exists)
        return NRX_OK;
    NRXFile_t* file = NewFileInfo();
    if (file && handle->store->GetFileInfo(direction, fileId, file)) {
        ResetRecord(direction, file);
        handle->store->PersistentFileInfo(direction, file);
    }
    DestroyFile(file);
    return NRX_OK;
}

// The one file entry NRXC_SendFile2 puts into its package.
void FillEntity(NRXHandle_t* handle, const char* localPath, FileEntity_t* entity) {
    // What is not set below stays zero: a folder has no size or digest, and a digest method other
    // than the two handled leaves the digest empty.
    std::memset(entity, 0, sizeof *entity);
    {
        // The three settings are copied under one lock so they belong together. The lock is
        // released before the disk is read, so a long digest does not block other users of the
        // handle.
        std::lock_guard<std::mutex> lock(handle->lock);
        entity->digestMethod = handle->digestMethod;
        entity->encryptionType = handle->encryptionType;
        entity->encryptionBlockSize = handle->encryptionBlockSize;
    }
    file_name(localPath, entity->name, sizeof entity->name);
    CopyText(entity->absolutePath, localPath);
    if (isdir(localPath)) {
        entity->type = kFileTypeFolder;
        entity->mode = kFolderMode;
        CopyText(entity->path, entity->name);
        return;
    }
    entity->type = kFileTypeRegular;
    file_mode(localPath, &entity->mode);
    uint64_t size = 0;
    file_size(localPath, &size);
    entity->size = static_cast<int64_t>(size);
    // Reads the whole file on the calling thread, so NRXC_SendFile2 takes longer with larger files
    // even when the transfer itself goes to the pool.
    if (entity->digestMethod == kDigestSha1) {
        file_sha1(localPath, entity->digest, sizeof entity->digest);
    } else if (entity->digestMethod == kDigestMd5) {
        file_md5(localPath, entity->digest, sizeof entity->digest);
    }
}

}  // namespace
}  // namespace Norix

using namespace Norix;

int NRXC_SendFile(NRXHandle_t* handle, const char* fileId, int flags) {
    // Without a handle there is nowhere to keep a last error, so this code is only returned.
    if (!handle) return NRX_E_HANDLE;
    NRXLOG_DEBUG("fileID:%s", fileId ? fileId : "");
    if (!fileId) return SetLastError(handle, NRX_E_BAD_ARG);
    return StartTransfer(handle, NRX_UPLOAD, fileId, nullptr, flags);
}

int NRXC_ReceiveFile(NRXHandle_t* handle, const char* fileId, const char* saveFolder, int flags) {
    if (!handle) return NRX_E_HANDLE;
    if (!fileId || !saveFolder) return SetLastError(handle, NRX_E_BAD_ARG);
    return StartTransfer(handle, NRX_DOWNLOAD, fileId, saveFolder, flags);
}

// Creates a package with the one file or folder in it, asks for that package's upload list to
// learn the file's id, then sends by that id as NRXC_SendFile does.
int NRXC_SendFile2(NRXHandle_t* handle, const char* projectId, const char* localPath,
                   const char* receivers, int receiverCount, int flags) {
    if (!handle) return NRX_E_HANDLE;
    if (!projectId || !localPath) return SetLastError(handle, NRX_E_BAD_ARG);
    // StartTransfer checks this again, but here it spares the digest of a file that could not be
    // sent.
    if (!IsActive(handle)) return SetLastError(handle, NRX_E_NOT_ACTIVE);
    FileEntity_t entity;
    // A path cut to its field would name another file.
    if (std::strlen(localPath) >= sizeof entity.absolutePath)
        return SetLastError(handle, NRX_E_BAD_ARG);
    FillEntity(handle, localPath, &entity);
    char title[kTitleWidth];
    CopyText(title, entity.name);
    PackageStat_t package;
    int rc = NRXC_CreatePackage(handle, projectId, title, "", receivers, receiverCount, &entity, 1,
                                &package);
    if (rc != NRX_OK) return rc;
    FileStat_t file;
    // Room for one entry on the way in, the number received on the way out; 0 would leave the file
    // id below unset.
    int count = 1;
    rc = NRXC_GetPackageFileInfos(handle, NRX_UPLOAD, package.packageId, 0, 0, nullptr, &file,
                                  &count);
    if (rc != NRX_OK) return rc;
    if (count < 1) return SetLastError(handle, NRX_E_FILE_RECORD);
    return NRXC_SendFile(handle, file.fileId, flags);
}

int NRXC_StopSendFile(NRXHandle_t* handle, const char* fileId) {
    if (!handle) return NRX_E_HANDLE;
    return StopTransfer(handle, NRX_UPLOAD, fileId);
}

int NRXC_StopReceiveFile(NRXHandle_t* handle, const char* fileId) {
    if (!handle) return NRX_E_HANDLE;
    return StopTransfer(handle, NRX_DOWNLOAD, fileId);
}

int NRXC_GetFilesTransferDetail(NRXHandle_t* handle, int direction, const char** fileIds,
                                int idCount, TransferDetail_t* out, int* count) {
    if (!handle) return NRX_E_HANDLE;
    // The helper returns plain codes and the last error is set once here, so a success also clears
    // an earlier error. The three calls below work the same way.
    return SetLastError(handle, FilesDetail(handle, direction, fileIds, idCount, out, count));
}

int NRXC_GetFileTransferDetail(NRXHandle_t* handle, int direction, const char* fileId,
                               TransferDetail_t* out) {
    if (!handle) return NRX_E_HANDLE;
    return SetLastError(handle, FileDetail(handle, direction, fileId, out));
}

int NRXC_ResetFilesTransferDetail(NRXHandle_t* handle, int direction, const char** fileIds,
                                  int idCount) {
    if (!handle) return NRX_E_HANDLE;
    return SetLastError(handle, ResetFiles(handle, direction, fileIds, idCount));
}

int NRXC_ResetFileTransferDetail(NRXHandle_t* handle, int direction, const char* fileId) {
    if (!handle) return NRX_E_HANDLE;
    return SetLastError(handle, ResetFile(handle, direction, fileId));
}
