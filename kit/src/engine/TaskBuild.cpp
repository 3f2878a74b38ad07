// Building upload and download tasks: the file record, the checks, the download paths and
// the server's transfer session, on the caller's thread.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <shared_mutex>
#include <system_error>

#include <unistd.h>

#include "base/KitLog.h"
#include "compat/file.h"
#include "engine/DownloadPaths.h"
#include "engine/TaskBuilder.h"
#include "engine/TransferIO.h"
#include "filemem/PartialFile.h"
#include "filemem/RecordStates.h"
#include "rate/TransferRate.h"
#include "rest/CHttpSession.h"
#include "rest/SegmentStates.h"
#include "rest/TransferRetry.h"
#include "store/CCacheManage.h"
#include "store/CSqlOperator.h"
#include "verify/VerifyFiles.h"

namespace Norix {
namespace {

struct BuildOptions {
    uint64_t localCap = 0;
    int backend = 0;
    std::string salt;
};

BuildOptions ReadOptions(NRXHandle_t* handle, NRXDirection direction) {
    std::lock_guard<std::mutex> lock(handle->lock);
    BuildOptions options;
    options.localCap = CUtilTransfer::UserCapOf(*handle, direction);
    options.backend = handle->protocolBackend;
    options.salt = handle->segmentSalt;
    return options;
}

std::string FolderOf(const std::string& path) {
    char folder[kPathBufferSize];
    file_path(path.c_str(), folder, sizeof folder);
    return folder;
}

int RequestSession(CHttpSession* rest, NRXDirection direction, const std::string& fileId,
                   const NRXTransferParam_t& param, NRXTransferSession_t* answer) {
    return RetryWhileTimedOut([&] {
        *answer = NRXTransferSession_t();
        return rest->CreateTransferSession(direction, fileId, param, answer);
    });
}

HTransferTask_t* NewTask(const NRXTransferSession_t& answer, const BuildOptions& options,
                         NRXFile_t* file, const std::string& fileId, const std::string& localPath) {
    auto* task = new HTransferTask_t;
    task->host = answer.host;
    task->port = answer.port;
    task->backend = answer.backend;
    task->maxBitrate = ZeltRateOption(ChooseBitrate(options.localCap, answer.maxBitrate));
    task->serverCap = answer.maxBitrate;
    task->localPath = localPath;
    task->resumeDir = FolderOf(localPath);
    task->file = file;
    task->fileId = fileId;
    task->salt = options.salt;
    return task;
}

// Runs ask on a thread of its own, or at get() when no thread can be made.
std::future<int> AskBeside(const std::function<int()>& ask) {
    try {
        return std::async(std::launch::async, ask);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, ask);
    }
}

// The sender's segment list of a download, asked for beside the build's own steps; the
// list is freed once the request has ended, on every way out of the build.
class SenderSegments {
public:
    SenderSegments(CHttpSession* rest, const std::string& fileId)
        : answer_(AskBeside([this, rest, fileId] {
              return AskSenderSegments(rest, NRX_DOWNLOAD, fileId, &list_);
          })) {}
    ~SenderSegments() {
        if (answer_.valid()) answer_.wait();
        DestroySegmentList(list_);
    }
    SenderSegments(const SenderSegments&) = delete;
    SenderSegments& operator=(const SenderSegments&) = delete;

    // The request's result; the list is then complete.
    int Result() { return answer_.get(); }
    const NRXSegmentList& List() const { return list_; }

private:
    NRXSegmentList list_;
    std::future<int> answer_;
};

// A new empty file of the kit's at target or, when anything stands there, at the first free
// "name(n)": its name and identity. False, with errno, when none can be made.
bool MakeEmptyFile(const std::string& target, std::string* name, varn::FileIdentity* identity) {
    char made[kPathBufferSize];
    const int fd = file_createUnique(target.c_str(), kTempFileMode, made, sizeof made);
    if (fd < 0) return false;
    *identity = varn::IdentifyOpenFile(fd);
    close(fd);
    *name = made;
    return true;
}

}  // namespace

NRXFile_t* TaskBuilder::BeginBuild(int* result, const std::string& fileId) {
    const char* id = fileId.c_str();
    const char* word = direction_ == NRX_UPLOAD ? "upload" : "download";
    if (!engine_.Connects().Connect(fileId)) {
        NRXLOG_ERROR("file: %s connect error, build %s task failed", id, word);
        *result = NRX_E_PREPARING;
        return nullptr;
    }
    // Before the record is loaded: a refused build must not unload the record that the
    // listed task's worker uses.
    if (engine_.IsListed(fileId)) {
        engine_.Connects().CloseConnect(fileId);
        *result = NRX_E_TASK_LISTED;
        return nullptr;
    }
    NRXFile_t* file = handle_->cache->LoadFile(direction_, fileId);
    if (!file) {
        engine_.Connects().CloseConnect(fileId);
        *result = ServerFailure(handle_->restSession->GetLastError());
        NRXLOG_ERROR("file: %s load to cache error, build %s task failed", id, word);
        return nullptr;
    }
    const int state = FileStateOf(file);
    if (state == kFileFinished) {
        FailBuild(result, fileId, NRX_E_FINISHED);
        return nullptr;
    }
    if (state == kFileTransferred) {
        // Nothing to do here: the file is queued for verification, or is queued again by
        // the next store registration when its verification was cut off. The record stays
        // cached for whoever else holds it; the build gives back only its own reference.
        handle_->cache->UnloadFile(direction_, fileId);
        engine_.Connects().CloseConnect(fileId);
        *result = NRX_E_ALL_TRANSFERRED;
        return nullptr;
    }
    return file;
}

HTransferTask_t* TaskBuilder::FailBuild(int* result, const std::string& fileId, int code) {
    engine_.Connects().CloseConnect(fileId);
    handle_->cache->UnloadFile(direction_, fileId);
    *result = code;
    return nullptr;
}

HTransferTask_t* TaskBuilder::BuildUpload(int* result, const std::string& fileId) {
    const char* id = fileId.c_str();
    NRXFile_t* file = BeginBuild(result, fileId);
    if (!file) return nullptr;
    if (!HasSafeIds(*file)) {
        NRXLOG_ERROR("file: %s has an unsafe segment id, build upload task failed", id);
        return FailBuild(result, fileId, NRX_E_UNSAFE_NAME);
    }

    std::string source;
    bool plain, sentBefore, checked;
    uint64_t size;
    varn::FileIdentity identity;
    {
        std::shared_lock<std::shared_mutex> lock(file->Lock);
        source = file->FilePath_Abs;
        plain = ReadsPlainSource(*file);
        size = file->FileSize;
        identity = file->SourceIdentity;
        sentBefore = HasProgress(*file);
        checked = file->DigestMethod != kDigestNone && !file->Digest.empty();
    }
    if (plain && identity.known) {
        // The record and the package describe the file as it was taken up; another
        // version would be sent as a mix of both under that record.
        const int change = SourceChange(source, identity);
        if (change != NRX_OK) {
            NRXLOG_ERROR("file: %s-%s changed since it was added, build upload task failed", id,
                         source.c_str());
            return FailBuild(result, fileId, change);
        }
    } else if (plain && sentBefore && !checked) {
        // Sent in part before identities were kept: the source may have changed since, and
        // the rest of another version would be taken for the same file. Without a digest
        // for the server to check the whole against, it must be added again.
        NRXLOG_ERROR(
            "file: %s-%s was sent in part before its source was identified, build "
            "upload task failed",
            id, source.c_str());
        return FailBuild(result, fileId, NRX_E_SOURCE_CHANGED);
    } else if (plain) {
        // First taken up (or stored before identities were kept, with a digest the server
        // checks the whole file against): the file is what it is now, once it has the
        // recorded size.
        identity = varn::IdentifyFile(source.c_str());
        if (!identity.known || identity.size != size) {
            // Missing, resized, or a link or something else in the file's place.
            NRXLOG_ERROR("file: %s-%s is not exist, build upload task failed", id, source.c_str());
            return FailBuild(result, fileId, NRX_E_FILE_RECORD);
        }
        {
            std::unique_lock<std::shared_mutex> lock(file->Lock);
            file->SourceIdentity = identity;
        }
        if (!handle_->store->PersistentFileInfo(NRX_UPLOAD, file))
            NRXLOG_WARNING("file: %s source identity cannot be stored", id);
    }

    const BuildOptions options = ReadOptions(handle_, NRX_UPLOAD);
    NRXTransferParam_t param;
    for (const NRXSegment_t* segment : file->SegmentList) {
        if (segment && SegStateOf(segment) != kSegmentDone)
            param.segs.push_back(segment->Segment_ID);
    }
    param.maxBitrate = options.localCap;
    param.backend = options.backend;
    NRXTransferSession_t answer;
    const int rc = RequestSession(handle_->restSession.get(), NRX_UPLOAD, fileId, param, &answer);
    if (rc != 0) {
        NRXLOG_ERROR("CreateTransferSession error: %d, fileID: %s", rc, id);
        return FailBuild(result, fileId, ServerFailure(rc));
    }

    // The server's list of what it still needs decides.
    for (NRXSegment_t* segment : file->SegmentList) {
        if (!segment) continue;
        const bool needed = std::find(answer.segs.begin(), answer.segs.end(),
                                      segment->Segment_ID) != answer.segs.end();
        std::unique_lock<std::shared_mutex> lock(segment->Lock);
        if (needed && segment->SegState == kSegmentDone) segment->SegState = kSegmentRedo;
        if (!needed && segment->SegState != kSegmentDone) segment->SegState = kSegmentDone;
    }
    if (answer.segs.empty()) {
        {
            std::unique_lock<std::shared_mutex> lock(file->Lock);
            file->FileState = kFileTransferred;
        }
        handle_->store->PersistentFileInfo(NRX_UPLOAD, file);
        handle_->cache->UnloadFile(NRX_UPLOAD, fileId);
        engine_.PushVerify(fileId);
        engine_.Connects().CloseConnect(fileId);
        *result = NRX_E_ALL_TRANSFERRED;
        return nullptr;
    }
    HTransferTask_t* task = NewTask(answer, options, file, fileId, source);
    task->source = identity;
    task->segQueue.assign(answer.segs.begin(), answer.segs.end());
    return engine_.AddTask(result, task);
}

HTransferTask_t* TaskBuilder::BuildDownload(int* result, const std::string& fileId,
                                            const std::string& folder) {
    const char* id = fileId.c_str();
    // The sender's list does not depend on the file's record: asked for while the record
    // loads, it saves a round trip per file.
    SenderSegments offered(handle_->restSession.get(), fileId);
    NRXFile_t* file = BeginBuild(result, fileId);
    if (!file) return nullptr;
    auto fail = [&](int code) { return FailBuild(result, fileId, code); };

    std::string filePath, fileName, pkgId, projectId;
    int type;
    uint64_t size;
    varn::FileIdentity partial;
    // A record just taken from the server, never started here.
    bool fresh;
    {
        std::shared_lock<std::shared_mutex> lock(file->Lock);
        fresh = file->FileState == kFileNew && !HasProgress(*file);
        partial = file->PartialIdentity;
        filePath = file->FilePath;
        fileName = file->FileName;
        type = file->FileType;
        size = file->FileSize;
        pkgId = file->Pkg_ID;
        projectId = file->Project_ID;
    }
    // The server names the file; whatever it names must land inside the folder.
    std::string target;
    std::string base = folder;
    if (base.size() > 1 && base.back() == '/') base.pop_back();
    const DownloadTargetCheck named =
        HasSafeIds(*file) ? DownloadTarget(folder, filePath, fileName, type, fileId, &target)
                          : DownloadTargetCheck::Unsafe;
    if (named == DownloadTargetCheck::TooLong) {
        NRXLOG_ERROR("file: %s has a path too long for its folder, build download task failed", id);
        // A record just taken from the server holds nothing the server cannot give again:
        // its rows go, and a call into a shorter folder starts from the server's.
        if (fresh) handle_->store->DeleteFileInfo(NRX_DOWNLOAD, file);
        return fail(NRX_E_PATH_TOO_LONG);
    }
    if (named == DownloadTargetCheck::Unsafe) {
        NRXLOG_ERROR("file: %s is named unsafely, build download task failed", id);
        return fail(NRX_E_UNSAFE_NAME);
    }
    const std::string resumeDir = FolderOf(target);
    const std::string temp = DownloadTempPath(target, fileId);
    // A file's folders: its data, resume files and final name are made there, each as a new
    // name that no link can stand at.
    if (!StaysInside(base, type == kFileTypeRegular ? resumeDir : target)) {
        NRXLOG_ERROR("file: %s would leave the download folder, build download task failed", id);
        return fail(NRX_E_UNSAFE_NAME);
    }

    // The data cannot be written: no retry mends that, and the system's reason is logged.
    auto refused = [&](const char* what, const std::string& path) {
        NRXLOG_ERROR("file: %s %s %s: %s, build download task failed", id, what, path.c_str(),
                     std::strerror(errno));
        return fail(NRX_E_WRITE_REFUSED);
    };
    // Data the kit did not leave as it is (written, cut, replaced or touched since, or
    // kept without an identity) cannot tell which bytes are the sender's: the download
    // starts afresh, and the run makes its partial file new. The kit's own changed file is
    // removed, or emptied in place where its folder's entries cannot change; whatever else
    // stands at the name (a user's file, a link) is moved aside, never written or removed.
    // Where neither can be done it is never resumed.
    const bool afresh = type == kFileTypeRegular && !PartialHolds(temp, partial);
    int reset = 0;
    if (afresh) {
        if (partial.known)
            NRXLOG_WARNING(
                "file: %s partial data changed since it was recorded, download starts afresh", id);
        varn::FileIdentity kept;
        if (!PartialFile(temp).Clear(partial, &kept))
            return refused("cannot remove or empty", temp);
        // Starting afresh: nothing of an earlier attempt counts.
        if (size != 0 && folder_access(resumeDir.c_str()) != 0 &&
            folder_touch(resumeDir.c_str(), 0755) != 0)
            return refused("cannot make", resumeDir);
        // Before a first start nothing at a resume file's name is the kit's (a run records its
        // partial file before any segment makes one): it is moved aside, never removed.
        const bool ownResumes = !fresh || partial.known;
        for (NRXSegment_t* segment : file->SegmentList) {
            if (!segment) continue;
            varn::FileIdentity none;
            // A resume file left would claim blocks of the data that is gone.
            if (ownResumes ? !ForgetResumeFile(resumeDir, segment)
                           : !PartialFile(SegmentResumePath(resumeDir, segment->Segment_ID))
                                  .Clear(varn::FileIdentity{}, &none))
                return refused("cannot remove or empty",
                               SegmentResumePath(resumeDir, segment->Segment_ID));
            SetSegState(segment, kSegmentNew);
        }
        ClearProgress(file);
        {
            std::unique_lock<std::shared_mutex> lock(file->Lock);
            file->PartialIdentity = kept;
        }
        handle_->store->PersistentFileInfo(NRX_DOWNLOAD, file);
        reset = 1;
    }

    const int listed = offered.Result();
    if (listed != 0) {
        NRXLOG_ERROR("GetFileSenderSegList error: %d, fileID: %s", listed, id);
        return fail(ServerFailure(listed));
    }
    const BuildOptions options = ReadOptions(handle_, NRX_DOWNLOAD);
    NRXTransferParam_t param;
    for (const NRXSegment_t* segment : file->SegmentList) {
        if (!segment || ParseSegmentState(offered.List(), segment->Segment_ID) != kSegmentDone)
            continue;
        (SegStateOf(segment) == kSegmentDone ? param.doneSegs : param.segs)
            .push_back(segment->Segment_ID);
    }

    if (!param.segs.empty()) {
        param.maxBitrate = options.localCap;
        param.reset = reset;
        param.backend = options.backend;
        NRXTransferSession_t answer;
        const int rc =
            RequestSession(handle_->restSession.get(), NRX_DOWNLOAD, fileId, param, &answer);
        if (rc != 0) {
            NRXLOG_ERROR("CreateTransferSession error: %d, fileID: %s", rc, id);
            return fail(ServerFailure(rc));
        }
        HTransferTask_t* task = NewTask(answer, options, file, fileId, target);
        task->segQueue.assign(param.segs.begin(), param.segs.end());
        {
            // What the store counts as done, the kept partial segment's bytes included: the
            // run's progress starts there rather than dropping to the finished segments until
            // that segment's resumed session is open.
            std::shared_lock<std::shared_mutex> lock(file->Lock);
            task->progressShown = std::min<uint64_t>(file->FinishSize + file->TotalBytes, size);
        }
        return engine_.AddTask(result, task);
    }

    for (const NRXSegment_t* segment : file->SegmentList) {
        if (segment && SegStateOf(segment) != kSegmentDone) return fail(NRX_E_SENDER_INCOMPLETE);
    }
    // Nothing to receive: a folder, an empty file, or every segment is here already.
    std::string landed = target;
    varn::FileIdentity made;
    if (type == kFileTypeFolder) {
        if (folder_access(target.c_str()) != 0) folder_touch(target.c_str(), 0755);
    } else if (size == 0) {
        // An empty file is made in place at once, under a free name, and recorded as the
        // kit's own: verification then checks that very file.
        if (folder_access(resumeDir.c_str()) != 0 && folder_touch(resumeDir.c_str(), 0755) != 0)
            return refused("cannot make", resumeDir);
        if (!MakeEmptyFile(target, &landed, &made)) return refused("cannot make", target);
    }
    {
        std::unique_lock<std::shared_mutex> lock(file->Lock);
        file->FileState = kFileTransferred;
        file->FilePath_Abs = landed;
        if (made.known) file->PartialIdentity = made;
    }
    handle_->store->PersistentFileInfo(NRX_DOWNLOAD, file);
    handle_->cache->UnloadFile(NRX_DOWNLOAD, fileId);
    engine_.EventTransfer(NRXEVT_DOWNLOAD_RECEIVED, 0, fileId, pkgId, projectId);
    engine_.PushVerify(fileId);
    engine_.TellReceived(fileId);
    engine_.Connects().CloseConnect(fileId);
    *result = NRX_E_ALL_TRANSFERRED;
    return nullptr;
}

}  // namespace Norix
