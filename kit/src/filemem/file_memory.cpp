/*
 * Makes, copies, frees and queries heap-allocated file and segment records. Copying a file copies
 * each segment of its list in turn, and freeing a file frees those segments first, so a record and
 * its segments live and die together. Copies read their source under shared locks, while the
 * freeing functions rely on the caller being the last user.
 */
#include "filemem/file_memory.h"

#include <mutex>
#include <new>

namespace Norix {

NRXFile_t* NewFileInfo() {
    return new (std::nothrow) NRXFile_t;
}

NRXSegment_t* NewSegmentInfo() {
    return new (std::nothrow) NRXSegment_t;
}

NRXSegment_t* NewSegmentInfo(const NRXSegment_t* source) {
    NRXSegment_t* copy = NewSegmentInfo();
    // A null source still gives an empty record, so a null result means only that memory ran out.
    if (!copy || !source) return copy;
    std::shared_lock<std::shared_mutex> lock(source->Lock);
    copy->Segment_ID = source->Segment_ID;
    copy->SegIndex = source->SegIndex;
    copy->SegSize = source->SegSize;
    copy->SegState = source->SegState;
    copy->SegDigest = source->SegDigest;
    copy->Received = source->Received;
    return copy;
}

NRXFile_t* NewFileInfo(const NRXFile_t* source) {
    NRXFile_t* copy = NewFileInfo();
    if (!copy || !source) return copy;
    // Held until the copy is complete, so the list cannot change while it is walked; each
    // segment's lock is taken inside it, file before segment. The copy itself needs no lock, as no
    // other thread knows it yet.
    std::shared_lock<std::shared_mutex> lock(source->Lock);
    copy->File_ID = source->File_ID;
    copy->FileComposition = source->FileComposition;
    copy->FileName = source->FileName;
    copy->FileType = source->FileType;
    copy->FileMode = source->FileMode;
    copy->FileSize = source->FileSize;
    copy->FileOriginSize = source->FileOriginSize;
    copy->FilePath = source->FilePath;
    copy->FilePath_Abs = source->FilePath_Abs;
    copy->DigestMethod = source->DigestMethod;
    copy->Digest = source->Digest;
    copy->EncryptionType = source->EncryptionType;
    copy->MtuSize = source->MtuSize;
    copy->Pkg_ID = source->Pkg_ID;
    copy->Project_ID = source->Project_ID;
    copy->StartTime = source->StartTime;
    copy->FinishTime = source->FinishTime;
    copy->LastTime = source->LastTime;
    copy->TotalPauseTime = source->TotalPauseTime;
    copy->FinishSize = source->FinishSize;
    copy->TotalBytes = source->TotalBytes;
    copy->FileState = source->FileState;
    copy->SourceIdentity = source->SourceIdentity;
    copy->PartialIdentity = source->PartialIdentity;
    copy->UnpackJournal = source->UnpackJournal;
    copy->SegmentList.reserve(source->SegmentList.size());
    for (const NRXSegment_t* segment : source->SegmentList) {
        // Null entries are dropped, so the copy's list can be shorter than the source's and
        // positions in the two may differ.
        if (!segment) continue;
        NRXSegment_t* segmentCopy = NewSegmentInfo(segment);
        if (!segmentCopy) {
            DestroyFile(copy);
            return nullptr;
        }
        copy->SegmentList.push_back(segmentCopy);
    }
    return copy;
}

void DestroySegment(NRXSegment_t* segment) {
    delete segment;
}

void DestroyFile(NRXFile_t* file) {
    if (!file) return;
    // The list holds plain pointers: deleting the file alone would leak its segments.
    DestroySegmentList(file->SegmentList);
    delete file;
}

void DestroySegmentList(NRXSegmentList& list) {
    for (NRXSegment_t* segment : list) DestroySegment(segment);
}

void DestroyFileList(NRXFileList& list) {
    for (NRXFile_t* file : list) DestroyFile(file);
}

int ParseSegmentState(const NRXSegmentList& list, const std::string& segmentId) {
    for (const NRXSegment_t* segment : list) {
        // An id does not change once the record is filled; only the state needs the lock.
        if (!segment || segment->Segment_ID != segmentId) continue;
        std::shared_lock<std::shared_mutex> lock(segment->Lock);
        return segment->SegState;
    }
    // This is also the state of a segment not moved yet, so the result does not tell an unknown id
    // from a new segment.
    return 0;
}

}  // namespace Norix
