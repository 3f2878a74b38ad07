// The vocabulary of file and segment records: the states as the engine uses them, read and
// written under each record's own lock (any thread), and the values of a file's type,
// composition and digest method.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "filemem/file_memory.h"

namespace Norix {

constexpr int kFileNew = 0;
constexpr int kFileTransferring = 1;
constexpr int kFileFinished = 2;  // verified
constexpr int kFileStopped = 3;
constexpr int kFileTransferred = 4;  // all data moved, verification pending

constexpr int kSegmentNew = 0;
constexpr int kSegmentMoving = 1;
constexpr int kSegmentDone = 2;
constexpr int kSegmentRedo = 3;

constexpr int kFileTypeFolder = 0;
constexpr int kFileTypeRegular = 1;

constexpr int kCompositionPlain = 0;
constexpr int kCompositionZip = 1;
constexpr int kCompositionAppendV1 = 2;     // append container, version 1
constexpr int kCompositionAppendV2 = 3;     // append container, version 2
constexpr int kCompositionMergedEntry = 4;  // a merged small-file entry

constexpr int kDigestNone = 0;
constexpr int kDigestMd5 = 1;
constexpr int kDigestSha1 = 2;

// An upload the kit reads from its source's path itself, which therefore records the
// source's identity: a plain regular file with data. Merged entries and containers are
// read through the program's callbacks, which check their members; an empty file holds
// nothing. The caller holds the record's lock.
inline bool ReadsPlainSource(const NRXFile_t& file) {
    return file.FileType == kFileTypeRegular && file.FileSize != 0 &&
           file.FileComposition == kCompositionPlain;
}

// Something of the file has moved in an earlier run: a time, a byte count or a segment
// state is set. The caller holds the record's lock.
inline bool HasProgress(const NRXFile_t& file) {
    if (file.StartTime != 0 || file.FinishSize != 0 || file.TotalBytes != 0) return true;
    for (const NRXSegment_t* segment : file.SegmentList) {
        if (!segment) continue;
        std::shared_lock<std::shared_mutex> lock(segment->Lock);
        if (segment->SegState != kSegmentNew) return true;
    }
    return false;
}

inline int FileStateOf(const NRXFile_t* file) {
    std::shared_lock<std::shared_mutex> lock(file->Lock);
    return file->FileState;
}

inline int SegStateOf(const NRXSegment_t* segment) {
    std::shared_lock<std::shared_mutex> lock(segment->Lock);
    return segment->SegState;
}

inline void SetSegState(NRXSegment_t* segment, int state) {
    std::unique_lock<std::shared_mutex> lock(segment->Lock);
    segment->SegState = state;
}

// Times, sizes and state back to nothing done, under the record's lock.
inline void ClearProgress(NRXFile_t* file) {
    std::unique_lock<std::shared_mutex> lock(file->Lock);
    file->StartTime = file->FinishTime = file->LastTime = 0;
    file->TotalPauseTime = file->FinishSize = file->TotalBytes = 0;
    file->FileState = kFileNew;
}

}  // namespace Norix
