#include "core/IOContext.h"

#include "core/MergedFileTable.h"

#include "file_identity.h"
#include "mfile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kFolderMode = 0755;
// Only permission bits: a mode from the server never makes a set-id or sticky file.
constexpr int kPermissionBits = 0777;

// Copies text into a fixed field, cut to its width less the terminator; the field is
// zero-filled first.
void CopyText(const QByteArray& text, char* field, size_t width) {
    std::memset(field, 0, width);
    std::memcpy(field, text.constData(), std::min(static_cast<size_t>(text.size()), width - 1));
}

// Creates every missing folder along path (which ends with the folder itself).
bool MakeFolders(const QByteArray& folder) {
    for (int slash = folder.indexOf('/', 1);; slash = folder.indexOf('/', slash + 1)) {
        const QByteArray part = slash < 0 ? folder : folder.left(slash);
        if (!part.isEmpty() && mkdir(part.constData(), kFolderMode) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash < 0) return true;
    }
}

bool IsFolder(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

IOFileHandle* Handle(void* handle) {
    auto* file = static_cast<IOFileHandle*>(handle);
    return file && file->stream ? file : nullptr;
}

bool IsMerged(const IOFileHandle* file) {
    return file->composition == kMergedEntry;
}

int SeekTo(IOFileHandle* file, int64_t offset) {
    if (IsMerged(file)) return mfseek(static_cast<MFILE*>(file->stream), offset, 0);
    return fseeko(static_cast<FILE*>(file->stream), static_cast<off_t>(offset), SEEK_SET);
}

int ReadHere(IOFileHandle* file, void* buffer, int length) {
    const size_t count = static_cast<size_t>(length);
    if (IsMerged(file)) {
        auto* stream = static_cast<MFILE*>(file->stream);
        const size_t got = mfread(buffer, 1, count, stream);
        // A member that is no longer its recorded file fails the read as a whole.
        return mferror(stream) ? -1 : static_cast<int>(got);
    }
    return static_cast<int>(fread(buffer, 1, count, static_cast<FILE*>(file->stream)));
}

int WriteHere(IOFileHandle* file, const void* data, int length) {
    const size_t count = static_cast<size_t>(length);
    if (IsMerged(file))
        return static_cast<int>(mfwrite(data, 1, count, static_cast<MFILE*>(file->stream)));
    return static_cast<int>(fwrite(data, 1, count, static_cast<FILE*>(file->stream)));
}

// The handle of an open stream placed at offset; the stream is closed when that fails.
void* HandleAt(FILE* stream, int64_t offset) {
    if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) {
        fclose(stream);
        return nullptr;
    }
    auto* handle = new (std::nothrow) IOFileHandle{stream, offset, 0, nullptr};
    if (!handle) fclose(stream);
    return handle;
}

// A plain upload source, only while it is the file its transfer began with.
void* OpenSource(const char* path, IOContext* context, int64_t offset) {
    const int fd = context->uploadSources.Open(QByteArray(path));
    if (fd < 0) return nullptr;
    FILE* stream = fdopen(fd, "rb");
    if (!stream) {
        close(fd);
        return nullptr;
    }
    return HandleAt(stream, offset);
}

// members: the table a sending stream reads, which the handle keeps until its close.
void* OpenMerged(const MergedFileDesc& desc, const char* mode, int64_t offset,
                 std::shared_ptr<const SharedMemberTable> members = nullptr) {
    MFILE* stream = mfopen(&desc, mode);
    if (!stream) return nullptr;
    if (mfseek(stream, offset, 0) < 0) {
        mfclose(stream);
        return nullptr;
    }
    auto* handle =
        new (std::nothrow) IOFileHandle{stream, offset, kMergedEntry, std::move(members)};
    if (!handle) mfclose(stream);
    return handle;
}

// A table of these members; null when memory runs out, and then no stream opens over it.
std::shared_ptr<const SharedMemberTable> NewTable(const QList<SFile*>& members) {
    try {
        return std::make_shared<const SharedMemberTable>(members);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

void IOContext::AppendMembers(const QList<SFile*>& added) {
    // The members given for each entry, in order; an entry's table is made once for them all.
    QHash<QString, QList<SFile*>> byEntry;
    for (SFile* member : added) byEntry[member->combination_fname].append(member);
    {
        QMutexLocker lock(&mutex);
        for (auto entry = byEntry.cbegin(); entry != byEntry.cend(); ++entry) {
            // A table that could not be made lost its members: it stays failed rather than
            // standing for the new members alone.
            const auto known = merged.constFind(entry.key());
            if (known != merged.constEnd() && !*known) continue;
            std::shared_ptr<const SharedMemberTable>& table = merged[entry.key()];
            QList<SFile> kept = table ? table->Members(entry.key()) : QList<SFile>();
            QList<SFile*> all;
            all.reserve(kept.size() + entry->size());
            for (SFile& member : kept) all.append(&member);
            all.append(*entry);
            table = NewTable(all);  // streams opened from now on read the new members too
        }
    }
    qDeleteAll(added);
}

void IOContext::RemoveMembers(const QString& mergedPath) {
    QMutexLocker lock(&mutex);
    merged.remove(mergedPath);
}

QList<SFile> IOContext::AdoptMemberSources(const QString& mergedPath) {
    QList<SFile> adopted;
    QMutexLocker lock(&mutex);
    const auto found = merged.find(mergedPath);
    if (found == merged.end() || !*found) return adopted;
    QList<SFile> members = (*found)->Members(mergedPath);
    QList<SFile*> all;
    for (SFile& member : members) {
        all.append(&member);
        if (member.source.known) continue;
        member.source = IdentifySource(member.file_abs);
        adopted.append(member);
    }
    if (!adopted.isEmpty()) *found = NewTable(all);
    return adopted;
}

bool IOContext::MembersHold(const QString& mergedPath) {
    std::shared_ptr<const SharedMemberTable> table;
    {
        QMutexLocker lock(&mutex);
        const auto found = merged.constFind(mergedPath);
        if (found == merged.constEnd()) return true;
        table = *found;
    }
    if (!table) return false;
    for (int i = 0; i < table->Count(); ++i) {
        const MergedFileEntry& entry = table->Entries()[i];
        const varn::FileIdentity recorded = varn::EntryIdentity(entry);
        if (!recorded.known || varn::IdentifyFile(entry.file_abs) != recorded) return false;
    }
    return true;
}

std::shared_ptr<const SharedMemberTable> IOContext::MemberTableOf(const QString& mergedPath) {
    QMutexLocker lock(&mutex);
    const auto found = merged.constFind(mergedPath);
    if (found != merged.constEnd()) return *found;
    // An entry without members (removed, or never added) streams an empty member list.
    return NewTable({});
}

void IOContext::SetDownloadDir(const QString& folder) {
    QMutexLocker lock(&mutex);
    downloadDir = folder;
}

QString IOContext::DownloadDir() {
    QMutexLocker lock(&mutex);
    return downloadDir;
}

int IOContext::MemberCount() {
    QMutexLocker lock(&mutex);
    int count = 0;
    for (const auto& table : qAsConst(merged)) count += table ? table->Count() : 0;
    return count;
}

int IO_Create(const char* path, int mode, int64_t /*size*/, void* /*user*/) {
    if (!path) return -1;
    QByteArray folder(path);
    folder.truncate(folder.lastIndexOf('/') + 1);
    if (!folder.isEmpty() && !IsFolder(folder.constData()) && !MakeFolders(folder)) return -1;
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & kPermissionBits);
    if (fd >= 0) return close(fd) == 0 ? 0 : -1;
    return errno == EEXIST ? 0 : -1;
}

int IO_Delete(const char* path, void* /*user*/) {
    if (!path) return -1;
    return remove(path) == 0 ? 0 : -1;
}

int IO_Stat(const char* path, FileInfo_t* info, void* /*user*/) {
    if (!path || !info) return -1;
    // Asked of the path alone: opening a FIFO in a partial file's place would wait.
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
    info->size = static_cast<int64_t>(status.st_size);
    return 0;
}

void* IO_Open_Send(const char* path, int composition, int64_t offset, void* user) {
    auto* context = static_cast<IOContext*>(user);
    if (!path || !context) return nullptr;
    if (composition != kMergedEntry) return OpenSource(path, context, offset);
    std::shared_ptr<const SharedMemberTable> members =
        context->MemberTableOf(QFile::decodeName(path));
    if (!members) return nullptr;
    MergedFileDesc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.kind = MFILE_KIND_SEND;
    desc.count = members->Count();
    desc.entries = members->Entries();
    // The stream reads the table until it is closed; the handle keeps it that long.
    return OpenMerged(desc, "rb", offset, std::move(members));
}

void* IO_Open_Receive(const char* path, int composition, int64_t offset, void* user) {
    if (!path) return nullptr;
    // The kit creates the file first; opening never creates or truncates it, nor writes
    // through a link or into a FIFO put at its name.
    if (composition != kMergedEntry) {
        FILE* stream = varn::OpenRegularForUpdate(path);
        if (!stream) return nullptr;
        // Unbuffered, so a failing write (a full disk) fails the call that made it, not a
        // close after the segment counted as done.
        setvbuf(stream, nullptr, _IONBF, 0);
        return HandleAt(stream, offset);
    }
    auto* context = static_cast<IOContext*>(user);
    if (!context) return nullptr;
    MergedFileDesc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.kind = MFILE_KIND_RECEIVE;
    CopyText(QByteArray(path), desc.name, sizeof desc.name);
    CopyText(context->DownloadDir().toUtf8(), desc.root, sizeof desc.root);
    return OpenMerged(desc, "rb+", offset);
}

int IO_Close(void* handle, void* /*user*/) {
    IOFileHandle* file = Handle(handle);
    if (!file) {
        delete static_cast<IOFileHandle*>(handle);
        return -1;
    }
    const int rc = IsMerged(file) ? mfclose(static_cast<MFILE*>(file->stream))
                                  : fclose(static_cast<FILE*>(file->stream));
    delete file;
    return rc;
}

int IO_Read(void* handle, void* buffer, int length, void* /*user*/) {
    IOFileHandle* file = Handle(handle);
    if (!file || !buffer || length < 0) return -1;
    return ReadHere(file, buffer, length);
}

int IO_Write(void* handle, const void* data, int length, void* /*user*/) {
    IOFileHandle* file = Handle(handle);
    if (!file || !data || length < 0) return -1;
    return WriteHere(file, data, length);
}

int IO_Seek(void* handle, int64_t offset, int /*origin*/, void* /*user*/) {
    IOFileHandle* file = Handle(handle);
    if (!file) return -1;
    return SeekTo(file, file->offset + offset);
}

int IO_ReadAt(void* handle, int64_t offset, void* buffer, int length, void* /*user*/) {
    IOFileHandle* file = Handle(handle);
    if (!file || !buffer || length < 0 || SeekTo(file, file->offset + offset) != 0) return -1;
    return ReadHere(file, buffer, length);
}

int IO_WriteAt(void* handle, int64_t offset, const void* data, int length, void* /*user*/) {
    IOFileHandle* file = Handle(handle);
    if (!file || !data || length < 0 || SeekTo(file, file->offset + offset) != 0) return -1;
    return WriteHere(file, data, length);
}

IOHandler_t SendIOHandler(IOContext* context) {
    return {IO_Create, IO_Delete, IO_Stat,   IO_Open_Send, IO_Close, IO_Read,
            IO_Write,  IO_Seek,   IO_ReadAt, IO_WriteAt,   context};
}

IOHandler_t ReceiveIOHandler(IOContext* context) {
    IOHandler_t table = SendIOHandler(context);
    table.open = IO_Open_Receive;
    return table;
}
