#include "SegmentCallbacks.h"

#include <memory>
#include <optional>
#include <string>

#include "WrittenRanges.h"

namespace devserver {

namespace {

// A file a transfer opened. An upload's data file may note the bytes written through it:
// once they cover the segment, the segment is recorded as uploaded there and then, before
// the protocol tells the client the transfer is complete, so that the client's
// verification right after finds it (or finds its file's digest check under way). The receivers
// write only bytes they received, so covered means whole. A resumed upload writes only what was
// missing; it is recorded when its transfer ends (ProtocolPeer).
struct OpenFile {
    struct Upload {
        SegmentRecord segment;
        WrittenRanges written;
        bool recorded = false;
    };

    std::unique_ptr<SegmentFile> file;
    SegmentStore* store = nullptr;
    std::optional<Upload> upload;  // an upload's data file

    int64_t Wrote(int64_t offset, int64_t done) {
        if (upload && done > 0 && !upload->recorded && upload->written.Add(offset, done))
            upload->recorded = store->MarkUploaded(upload->segment);
        return done;
    }
};

SegmentStore& StoreOf(void* user) {
    return *static_cast<SegmentAccess*>(user)->store;
}

SegmentFile* FileOf(void* file) {
    return static_cast<OpenFile*>(file)->file.get();
}

bool NamesResumeFile(int32_t flags) {
    return (flags & ZELT_FILE_RESUME) != 0;
}

// The segment `name` refers to, when it is of the kind the flags ask for.
std::optional<SegmentRecord> Lookup(void* user, const char* name, int32_t flags) {
    if (!name) return std::nullopt;
    std::optional<TransferTarget> target = StoreOf(user).Resolve(name);
    if (!target || target->resumeFile != NamesResumeFile(flags)) return std::nullopt;
    return target->segment;
}

int32_t Counted(int64_t done) {
    return done < 0 ? -1 : static_cast<int32_t>(done);
}

int32_t Create(const char* name, int64_t size, int32_t flags, void* user) {
    std::optional<SegmentRecord> segment = Lookup(user, name, flags);
    if (!segment) return -1;
    // The resume bitmap is made when it is opened for writing.
    if (NamesResumeFile(flags)) return 0;
    // A client announcing another size than the segment's is not sending this segment.
    if (size != segment->size) return -1;
    return StoreOf(user).OpenForUpload(*segment) ? 0 : -1;
}

int32_t Delete(const char* name, int32_t flags, void* user) {
    if (!NamesResumeFile(flags)) return -1;
    std::optional<SegmentRecord> segment = Lookup(user, name, flags);
    if (!segment) return -1;
    StoreOf(user).RemoveResume(*segment);
    return 0;
}

int32_t Stat(const char* name, int32_t flags, int64_t* size, void* user) {
    std::optional<SegmentRecord> segment = Lookup(user, name, flags);
    if (!segment || !size) return -1;
    if (NamesResumeFile(flags)) {
        *size = StoreOf(user).ResumeSize(*segment);
        return *size < 0 ? -1 : 0;
    }
    // Only an uploaded segment can be sent.
    if (segment->uploadState != kSegmentUploaded) return -1;
    *size = segment->size;
    return 0;
}

void* Open(const char* name, int32_t flags, void* user) {
    std::optional<SegmentRecord> segment = Lookup(user, name, flags);
    if (!segment) return nullptr;
    auto open = std::make_unique<OpenFile>();
    SegmentStore& store = StoreOf(user);
    open->store = &store;
    switch (flags) {
        case ZELT_FILE_DATA_READ:
            open->file = store.OpenStored(*segment);
            break;
        case ZELT_FILE_DATA_WRITE:
            open->file = store.OpenForUpload(*segment);
            if (static_cast<SegmentAccess*>(user)->recordCovered)
                open->upload.emplace(OpenFile::Upload{*segment, WrittenRanges(segment->size)});
            break;
        case ZELT_FILE_RESUME:
            open->file = store.OpenResume(*segment, false);
            break;
        case ZELT_FILE_RESUME_WRITE:
            open->file = store.OpenResume(*segment, true);
            break;
        default:
            break;
    }
    return open->file ? open.release() : nullptr;
}

int32_t Close(void* file, void*) {
    if (!file) return -1;
    delete static_cast<OpenFile*>(file);
    return 0;
}

int32_t Read(void* file, void* buffer, int32_t length, void*) {
    if (!file || length < 0) return -1;
    return Counted(FileOf(file)->Read(buffer, static_cast<size_t>(length)));
}

int32_t Write(void* file, const void* buffer, int32_t length, void*) {
    if (!file || length < 0) return -1;
    const int64_t offset = FileOf(file)->Position();
    const int64_t done = FileOf(file)->Write(buffer, static_cast<size_t>(length));
    return Counted(static_cast<OpenFile*>(file)->Wrote(offset, done));
}

int32_t Seek(void* file, int64_t offset, int32_t origin, void*) {
    // The backends position from the start only.
    if (!file || origin != 0) return -1;
    return FileOf(file)->Seek(offset);
}

int32_t ReadAt(void* file, int64_t offset, void* buffer, int32_t length, void*) {
    if (!file || length < 0) return -1;
    return Counted(FileOf(file)->ReadAt(offset, buffer, static_cast<size_t>(length)));
}

int32_t WriteAt(void* file, int64_t offset, const void* buffer, int32_t length, void*) {
    if (!file || length < 0) return -1;
    const int64_t done = FileOf(file)->WriteAt(offset, buffer, static_cast<size_t>(length));
    return Counted(static_cast<OpenFile*>(file)->Wrote(offset, done));
}

}  // namespace

ZeltIOCallbacks SegmentCallbacks(SegmentAccess* access) {
    return ZeltIOCallbacks{Create, Delete, Stat,   Open,    Close, Read,
                           Write,  Seek,   ReadAt, WriteAt, access};
}

}  // namespace devserver
