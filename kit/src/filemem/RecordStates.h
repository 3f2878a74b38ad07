// The states of file and segment records as the engine uses them, read and written under
// each record's own lock. Any thread.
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
