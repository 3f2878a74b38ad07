#include "engine/TransferIO.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>

#include <unistd.h>

#include "base/KitLog.h"
#include "compat/file.h"
#include "engine/CUtilTransfer.h"
#include "engine/ResumeFile.h"
#include "verify/VerifyFiles.h"

namespace Norix {
namespace {

// An open file of the adapters. The protocol holds this handle; the program's slots get
// their own handle back unchanged.
struct IOFileHandle {
    void* caller = nullptr;  // the program's handle: its slots serve every later call
    FILE* stream = nullptr;  // a stream of our own: an upload's source
    int fd = -1;             // a download's data (the run's own descriptor) or a resume file
    bool ownsFd = false;     // a resume file's: closed with the handle
    std::string draft;       // a resume file being written: the draft, which takes
    std::string landing;     // this name once it is closed
    int64_t base = 0;        // where the segment begins in the file (0 for a resume file)
    int64_t position = 0;    // from base: where the next read or write goes
    bool received = false;   // a download's data: its writes count towards its digest
};

SegmentSession* SessionOf(void* user) {
    auto* session = static_cast<SegmentSession*>(user);
    return session && session->task && session->task->file && session->segment ? session : nullptr;
}

HTransferTask_t* TaskOf(void* user) {
    SegmentSession* session = SessionOf(user);
    return session ? session->task : nullptr;
}

// A write or create that failed for want of room or permission marks its session with the
// system's reason. error is the errno the failing call left, taken right after it (0: none
// known, as when the program's slot failed without a system call).
void NoteRefusal(void* user, int error) {
    SegmentSession* session = SessionOf(user);
    if (session && IsWriteRefusal(error))
        session->writeRefused.store(error, std::memory_order_release);
}

// Calls one of the program's slots with errno cleared first, so that a failure it reports
// is told apart from an errno some earlier call left. Its errno goes to *error.
template <typename Call>
auto CallerCall(int* error, Call call) {
    errno = 0;
    auto result = call();
    *error = errno;
    return result;
}

// The resume bit names the segment's resume file; without it the name is its data.
bool IsResume(int32_t flags) {
    return (flags & ZELT_FILE_RESUME) != 0;
}

std::string ResumePath(const HTransferTask_t* task, const char* name) {
    return task->resumeDir + name;
}

// The caller's table when it is set; each adapter then looks at its own slot only.
const IOHandler_t* Caller(const HTransferTask_t* task) {
    return task->ioHandler;
}

// The handle of an open stream placed at base; the stream is closed when that fails.
IOFileHandle* StreamAt(FILE* stream, int64_t base) {
    if (fseeko(stream, static_cast<off_t>(base), SEEK_SET) != 0) {
        fclose(stream);
        return nullptr;
    }
    auto* handle = new (std::nothrow) IOFileHandle;
    if (!handle) {
        fclose(stream);
        return nullptr;
    }
    handle->stream = stream;
    handle->base = base;
    return handle;
}

// An upload's source the kit has no identity of (a container the program serves).
IOFileHandle* PlainOpen(const std::string& path, int64_t base) {
    FILE* stream = file_open(path.c_str(), "rb");
    return stream ? StreamAt(stream, base) : nullptr;
}

// A resume file, the kit's own whatever slots the program gave: read from the regular
// file at its name, or written whole into a new draft that takes the name at the close.
IOFileHandle* ResumeOpen(const std::string& path, int32_t flags) {
    std::string draft;
    const bool write = flags == ZELT_FILE_RESUME_WRITE;
    const int fd = write ? CreateResumeDraft(path, &draft) : OpenResumeFile(path);
    if (fd < 0) return nullptr;
    auto* handle = new (std::nothrow) IOFileHandle;
    if (!handle) {
        close(fd);
        if (write) unlink(draft.c_str());
        return nullptr;
    }
    handle->fd = fd;
    handle->ownsFd = true;
    if (write) {
        handle->draft = draft;
        handle->landing = path;
    }
    return handle;
}

// Closes a handle of our own: a written resume file takes its name now. 0 or -1.
int32_t CloseOwn(IOFileHandle* handle) {
    if (handle->stream) return fclose(handle->stream);
    if (!handle->ownsFd) return 0;
    const bool closed = close(handle->fd) == 0;
    if (handle->draft.empty()) return closed ? 0 : -1;
    if (!closed) {
        unlink(handle->draft.c_str());
        return -1;
    }
    return LandResumeDraft(handle->draft, handle->landing) ? 0 : -1;
}

// The upload source, only while it is the file, unchanged, that the kit took up.
IOFileHandle* SourceOpen(const HTransferTask_t* task, int64_t base) {
    const int fd = varn::OpenSameFile(task->localPath.c_str(), task->source);
    if (fd < 0) return nullptr;
    FILE* stream = fdopen(fd, "rb");
    if (!stream) {
        close(fd);
        return nullptr;
    }
    return StreamAt(stream, base);
}

// A download's data through the descriptor its run opened the partial file with: no path
// is looked up again, so a file put in its place meanwhile is never written.
IOFileHandle* PartialOpen(const HTransferTask_t* task, int64_t base) {
    if (task->partialFd < 0) return nullptr;
    auto* handle = new (std::nothrow) IOFileHandle;
    if (!handle) return nullptr;
    handle->fd = task->partialFd;
    handle->base = base;
    return handle;
}

void* Open(const char* name, int32_t flags, void* user, bool receive) {
    SegmentSession* session = SessionOf(user);
    if (!session || !name) return nullptr;
    HTransferTask_t* task = session->task;
    const bool resume = IsResume(flags);
    const std::string path = resume    ? ResumePath(task, name)
                             : receive ? TempPath(task)
                                       : task->localPath;
    const int64_t base = resume ? 0 : SegmentBase(session);
    const IOHandler_t* caller = Caller(task);
    IOFileHandle* handle = nullptr;
    if (resume) {
        handle = ResumeOpen(path, flags);
    } else if (caller && caller->open) {
        int error = 0;
        void* file = CallerCall(&error, [&] {
            return caller->open(path.c_str(), task->file->FileComposition, base, caller->user);
        });
        if (!file) {
            if (receive) NoteRefusal(user, error);
            return nullptr;
        }
        handle = new (std::nothrow) IOFileHandle;
        if (!handle) {
            caller->close(file, caller->user);
            return nullptr;
        }
        handle->caller = file;
        handle->base = base;
    } else if (receive) {
        handle = PartialOpen(task, base);
    } else {
        handle = task->source.known ? SourceOpen(task, base) : PlainOpen(path, base);
    }
    if (!handle) return nullptr;
    handle->received = receive && !resume;
    if (!resume) session->dataOpen.store(true, std::memory_order_release);
    return handle;
}

IOFileHandle* HandleOf(void* file) {
    auto* handle = static_cast<IOFileHandle*>(file);
    return handle && (handle->caller || handle->stream || handle->fd >= 0) ? handle : nullptr;
}

int64_t PReadAll(int fd, void* buffer, int32_t length, int64_t at) {
    int64_t done = 0;
    while (done < length) {
        const ssize_t n = pread(fd, static_cast<char*>(buffer) + done,
                                static_cast<size_t>(length - done), static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

// Reads at the handle's position and moves it on; the count read, or -1.
int32_t ReadHere(const HTransferTask_t* task, IOFileHandle* handle, void* buffer, int32_t length) {
    int64_t done;
    if (handle->caller) {
        done = Caller(task)->read(handle->caller, buffer, length, Caller(task)->user);
    } else if (handle->stream) {
        done = static_cast<int64_t>(fread(buffer, 1, static_cast<size_t>(length), handle->stream));
    } else {
        done = PReadAll(handle->fd, buffer, length, handle->base + handle->position);
    }
    if (done > 0) handle->position += done;
    return static_cast<int32_t>(done);
}

// What a write of length bytes at offset from the segment's start did (done of them, error
// its errno): a download's bytes that went to the file whole count towards its segment's
// digest; a short write notes why.
void Wrote(const IOFileHandle* handle, void* user, int64_t offset, const void* data, int32_t length,
           int64_t done, int error) {
    SegmentSession* session = SessionOf(user);
    if (done == length && handle->received && session && session->written)
        session->written->Add(static_cast<uint64_t>(offset), data, static_cast<size_t>(length));
    if (done < length) NoteRefusal(user, error);
}

// Writes at the handle's position and moves it on; the count written (see Wrote).
int32_t WriteHere(HTransferTask_t* task, IOFileHandle* handle, const void* data, int32_t length,
                  void* user) {
    int64_t done = 0;
    int error = 0;
    if (handle->caller) {
        const IOHandler_t* caller = Caller(task);
        done = CallerCall(
            &error, [&] { return caller->write(handle->caller, data, length, caller->user); });
    } else {
        // The task's segments write one at a time: waiting on the file's own lock in the
        // system, a writer spun for as long as another's write took.
        std::lock_guard<std::mutex> turn(task->writeTurn);
        if (handle->stream) {
            done =
                static_cast<int64_t>(fwrite(data, 1, static_cast<size_t>(length), handle->stream));
        } else {
            while (done < length) {
                const ssize_t n =
                    pwrite(handle->fd, static_cast<const char*>(data) + done,
                           static_cast<size_t>(length - done),
                           static_cast<off_t>(handle->base + handle->position + done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += n;
            }
        }
        if (done < length) error = errno;
    }
    Wrote(handle, user, handle->position, data, length, done, error);
    if (done > 0) handle->position += done;
    return static_cast<int32_t>(done);
}

// Places the handle at offset from the segment's start; 0 or -1.
int32_t SeekTo(const HTransferTask_t* task, IOFileHandle* handle, int64_t offset) {
    int32_t rc = 0;
    if (handle->caller) {
        // Always from the start of the segment, whatever the protocol asked.
        rc = Caller(task)->seek(handle->caller, offset, 0, Caller(task)->user);
    } else if (handle->stream) {
        rc = fseeko(handle->stream, static_cast<off_t>(handle->base + offset), SEEK_SET) == 0 ? 0
                                                                                              : -1;
    }
    if (rc == 0) handle->position = offset;
    return rc;
}

}  // namespace

bool IsWriteRefusal(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS ||
           error == EACCES || error == EPERM;
}

int64_t SegmentBase(const SegmentSession* session) {
    int64_t base = 0;
    const int32_t current = session->segment->SegIndex;
    for (const NRXSegment_t* segment : session->task->file->SegmentList) {
        if (segment && segment->SegIndex < current) base += static_cast<int64_t>(segment->SegSize);
    }
    return base;
}

std::string TempPath(const HTransferTask_t* task) {
    return DownloadTempPath(task->localPath, task->file->File_ID);
}

int32_t IO_Create(const char* name, int64_t size, int32_t flags, void* user) {
    HTransferTask_t* task = TaskOf(user);
    if (!task || !name) return -1;
    // A resume file is made as it is written (ResumeOpen).
    if (IsResume(flags)) return 0;
    const IOHandler_t* caller = Caller(task);
    if (caller && caller->create) {
        int error = 0;
        const int32_t rc = CallerCall(&error, [&] {
            return caller->create(TempPath(task).c_str(), kTempFileMode, size, caller->user);
        });
        if (rc != 0) NoteRefusal(user, error);
        return rc;
    }
    // The run made or opened its temporary file before any session began (its descriptor):
    // nothing is created by name here, where a link may stand by now.
    return task->partialFd >= 0 ? 0 : -1;
}

int32_t IO_Delete(const char* name, int32_t flags, void* user) {
    HTransferTask_t* task = TaskOf(user);
    if (!task || !name || !IsResume(flags)) return -1;
    return RemoveResumeFile(ResumePath(task, name));
}

int32_t IO_Stat(const char* name, int32_t flags, int64_t* size, void* user) {
    SegmentSession* session = SessionOf(user);
    if (!session || !name || !size) return -1;
    if (!IsResume(flags)) {
        *size = static_cast<int64_t>(session->segment->SegSize);
        return 0;
    }
    return ResumeFileSize(ResumePath(session->task, name), size) ? 0 : -1;
}

void* IO_Open_Send(const char* name, int32_t flags, void* user) {
    return Open(name, flags, user, false);
}

void* IO_Open_Receive(const char* name, int32_t flags, void* user) {
    return Open(name, flags, user, true);
}

int32_t IO_Close(void* file, void* user) {
    HTransferTask_t* task = TaskOf(user);
    IOFileHandle* handle = HandleOf(file);
    if (!task || !handle) return -1;
    const int32_t rc =
        handle->caller ? Caller(task)->close(handle->caller, Caller(task)->user) : CloseOwn(handle);
    delete handle;
    return rc;
}

int32_t IO_Read(void* file, void* buffer, int32_t length, void* user) {
    HTransferTask_t* task = TaskOf(user);
    IOFileHandle* handle = HandleOf(file);
    if (!task || !handle || length < 0) return -1;
    return ReadHere(task, handle, buffer, length);
}

int32_t IO_Write(void* file, const void* data, int32_t length, void* user) {
    HTransferTask_t* task = TaskOf(user);
    IOFileHandle* handle = HandleOf(file);
    if (!task || !handle || length < 0) return -1;
    return WriteHere(task, handle, data, length, user);
}

int32_t IO_Seek(void* file, int64_t offset, int32_t, void* user) {
    HTransferTask_t* task = TaskOf(user);
    IOFileHandle* handle = HandleOf(file);
    if (!task || !handle) return -1;
    return SeekTo(task, handle, offset);
}

int32_t IO_ReadAt(void* file, int64_t offset, void* buffer, int32_t length, void* user) {
    HTransferTask_t* task = TaskOf(user);
    IOFileHandle* handle = HandleOf(file);
    if (!task || !handle || length < 0) return -1;
    if (handle->caller) {
        const int32_t done =
            Caller(task)->readAt(handle->caller, offset, buffer, length, Caller(task)->user);
        handle->position = offset + std::max(done, 0);
        return done;
    }
    if (SeekTo(task, handle, offset) != 0) return -1;
    return ReadHere(task, handle, buffer, length);
}

int32_t IO_WriteAt(void* file, int64_t offset, const void* data, int32_t length, void* user) {
    HTransferTask_t* task = TaskOf(user);
    IOFileHandle* handle = HandleOf(file);
    if (!task || !handle || length < 0) return -1;
    if (handle->caller) {
        const IOHandler_t* caller = Caller(task);
        int error = 0;
        const int32_t done = CallerCall(&error, [&] {
            return caller->writeAt(handle->caller, offset, data, length, caller->user);
        });
        Wrote(handle, user, offset, data, length, done, error);
        handle->position = offset + std::max(done, 0);
        return done;
    }
    if (SeekTo(task, handle, offset) != 0) return -1;
    return WriteHere(task, handle, data, length, user);
}

ZeltIOCallbacks TransferCallbacks(SegmentSession* session, NRXDirection direction) {
    ZeltIOCallbacks table;
    table.create = IO_Create;
    table.del = IO_Delete;
    table.stat = IO_Stat;
    table.open = direction == NRX_DOWNLOAD ? IO_Open_Receive : IO_Open_Send;
    table.close = IO_Close;
    table.read = IO_Read;
    table.write = IO_Write;
    table.seek = IO_Seek;
    table.readAt = IO_ReadAt;
    table.writeAt = IO_WriteAt;
    table.user = session;
    return table;
}

int32_t Zelt_EventCallback(void*, int32_t event, void* data, void* user) {
    NRXLOG_DEBUG("zelt event: %d", event);
    if (event != ZELT_EVENT_IO_OVERLOAD) return 0;
    const int32_t speed = data ? *static_cast<const int32_t*>(data) : 0;
    if (auto* engine = static_cast<CUtilTransfer*>(user)) engine->IOOverload();
    NRXLOG_WARNING("IO overload, current IO speed: %d Bps", speed);
    return 0;
}

}  // namespace Norix
