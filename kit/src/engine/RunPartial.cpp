#include "engine/RunPartial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <shared_mutex>

#include "compat/file.h"
#include "engine/TransferIO.h"

namespace Norix {

bool RunPartial::Exists() const {
    return file_access(TempPath(record_->task).c_str()) == 0;
}

bool RunPartial::Named() const {
    const HTransferTask_t* task = record_->task;
    struct stat info;
    return lstat(TempPath(task).c_str(), &info) == 0 && info.st_dev == task->partialDevice &&
           info.st_ino == task->partialInode;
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
    const std::string temp = TempPath(task);
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(temp.c_str(), flags);
    bool made = false;
    if (fd < 0 && errno == ENOENT) {
        if (folder_access(task->resumeDir.c_str()) != 0 &&
            folder_touch(task->resumeDir.c_str(), 0755) != 0) {
            *error = errno;
            return Opened::kNoFolder;
        }
        fd = open(temp.c_str(), flags | O_CREAT | O_EXCL, kTempFileMode);
        made = fd >= 0;
    }
    if (fd < 0) {
        *error = errno;
        if (IsWriteRefusal(*error)) return Opened::kRefused;
        return *error == ELOOP ? Opened::kLink : Opened::kFailed;
    }
    struct stat info;
    varn::FileIdentity kept;
    {
        std::shared_lock<std::shared_mutex> lock(record_->file->Lock);
        kept = record_->file->PartialIdentity;
    }
    // The file the build found is the one opened here, or the run's own new one.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        (!made && (!kept.known || kept.device != static_cast<uint64_t>(info.st_dev) ||
                   kept.inode != static_cast<uint64_t>(info.st_ino)))) {
        close(fd);
        return Opened::kChanged;
    }
    task->partialFd = fd;
    task->partialDevice = info.st_dev;
    task->partialInode = info.st_ino;
    return Opened::kYes;
}

void RunPartial::Close() {
    KeepIdentity();
    HTransferTask_t* task = record_->task;
    if (task->partialFd >= 0) close(task->partialFd);
    task->partialFd = -1;
}

}  // namespace Norix
