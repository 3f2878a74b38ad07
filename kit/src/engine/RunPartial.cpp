#include "engine/RunPartial.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <shared_mutex>

#include "compat/file.h"
#include "engine/TransferIO.h"
#include "filemem/PartialFile.h"

namespace Norix {

bool RunPartial::Exists() const {
    return file_access(TempPath(record_->task).c_str()) == 0;
}

bool RunPartial::Named() const {
    const HTransferTask_t* task = record_->task;
    struct stat info;
    return lstat(TempPath(task).c_str(), &info) == 0 && info.st_dev == task->partialDevice &&
           info.st_ino == task->partialInode && info.st_nlink == 1;
}

void RunPartial::KeepIdentity() {
    if (!record_->download || !IsOpen()) return;
    const varn::FileIdentity now =
        Named() ? varn::IdentifyOpenFile(record_->task->partialFd) : varn::FileIdentity{};
    std::unique_lock<std::shared_mutex> lock(record_->file->Lock);
    record_->file->PartialIdentity = now;
}

RunPartial::Opened RunPartial::Open(int* error) {
    HTransferTask_t* task = record_->task;
    const PartialFile partial(TempPath(task));
    varn::FileIdentity kept;
    {
        std::shared_lock<std::shared_mutex> lock(record_->file->Lock);
        kept = record_->file->PartialIdentity;
    }
    // None recorded: the download starts afresh in a file made new.
    int fd = kept.known ? partial.Open(kept) : -1;
    if (fd < 0 && (!kept.known || errno == ENOENT)) {
        if (folder_access(task->resumeDir.c_str()) != 0 &&
            folder_touch(task->resumeDir.c_str(), 0755) != 0) {
            *error = errno;
            return Opened::kNoFolder;
        }
        fd = partial.Create(kept, kTempFileMode);
        if (fd >= 0) {
            {
                std::unique_lock<std::shared_mutex> lock(record_->file->Lock);
                record_->file->PartialIdentity = varn::IdentifyOpenFile(fd);
            }
            // Stored before any byte is written: a run cut off by a crash leaves a file the
            // next build knows as the kit's own.
            record_->Persist();
        }
    }
    if (fd < 0) {
        *error = errno;
        if (IsWriteRefusal(*error)) return Opened::kRefused;
        if (*error == ESTALE) return Opened::kChanged;
        return *error == ELOOP ? Opened::kLink : Opened::kFailed;
    }
    const varn::FileIdentity opened = varn::IdentifyOpenFile(fd);
    task->partialFd = fd;
    task->partialDevice = static_cast<dev_t>(opened.device);
    task->partialInode = static_cast<ino_t>(opened.inode);
    return Opened::kYes;
}

void RunPartial::Close() {
    KeepIdentity();
    HTransferTask_t* task = record_->task;
    if (task->partialFd >= 0) close(task->partialFd);
    task->partialFd = -1;
}

}  // namespace Norix
