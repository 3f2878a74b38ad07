// The record of the file one run moves, and what the run keeps of it: the file's and its
// segments' states and figures, a download segment's pieces and digest, the store's rows,
// and the events that tell the caller.
//
// Threading: TakeUp and End on the dispatching thread; AttemptBegins, Settle, TakeDigest,
// KeepPieces and the states on the segments' threads too, Settle one segment at a time.
// The record's fields are read and written under its locks. Ownership: the run owns it on
// the worker's stack; the engine, the task and the record outlive it (End gives the task's
// reference to the record back).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "engine/CUtilTransfer.h"
#include "engine/RunTimes.h"

namespace Norix {

class RunPartial;

class RunRecord {
public:
    RunRecord(CUtilTransfer* engine, HTransferTask_t* task);
    RunRecord(const RunRecord&) = delete;
    RunRecord& operator=(const RunRecord&) = delete;

    CUtilTransfer* const engine;
    HTransferTask_t* const task;
    NRXFile_t* const file;
    const bool download;
    const char* const word;  // "download" or "upload", for the log

    NRXDirection Direction() const { return engine->direction_; }
    const char* Id() const { return fileId_.c_str(); }
    const std::string& FileId() const { return fileId_; }
    // The file's path as the log shows it.
    const char* Shown() const { return shown_.c_str(); }
    // The lowest segment id (the first segment).
    const std::string& Lowest() const { return lowest_; }

    // Reads the record's ids and names; false when it lists no segment.
    bool TakeUp();
    // The ids of the segments with the lowest and the highest SegIndex; false for an empty
    // list. Equal indices: the first lowest and the last highest in list order.
    static bool GetMaxMinSegmentID(const NRXSegmentList& segments, std::string* lowest,
                                   std::string* highest);

    int StartEvent() const { return download ? NRXEVT_DOWNLOAD_START : NRXEVT_UPLOAD_START; }
    int StopEvent() const { return download ? NRXEVT_DOWNLOAD_STOP : NRXEVT_UPLOAD_STOP; }
    int DoneEvent() const { return download ? NRXEVT_DOWNLOAD_RECEIVED : NRXEVT_UPLOAD_SENT; }
    void Event(int event, int code);

    // A run whose session ended without it stores nothing: the store is gone, and what it
    // holds reads as a run cut off, as after a crash.
    void Persist();
    void SetFileState(int state);
    void SetAllSegStates(int state);
    bool AllDone() const;
    // The data so far is gone: no resume file may claim otherwise, and every segment
    // moves again. False when a resume file can be neither removed nor emptied.
    bool ForgetData();
    // Ends the run and gives back the task's reference to the record (verification takes
    // up its own); the record is unloaded before the task leaves the list, so that no new
    // build of the file can take up the record in between.
    void End(int event, int code);

    // An attempt at a segment begins: the record's times.
    void AttemptBegins();
    // A download segment through takes its digest from what was written of it, by this run
    // and by earlier ones (their kept pieces), never from its bytes read back. One whose
    // earlier bytes were kept without pieces (by a kit before them) gets none: the server's
    // digest of the file then stands for it, or verification fetches it again.
    void TakeDigest(SegmentSession* session);
    // A download segment not through keeps what this run wrote of it with the digests taken
    // as it was written, for the run that resumes it.
    void KeepPieces(SegmentSession* session);
    // Steps after the protocol call and the close of its handle: segment state and record
    // figures (with the partial file's identity), and a segment that got through stored.
    // In between, a progress query counts neither the session's bytes nor the record's:
    // the figure it answers holds still then, since it never goes back. Segments settle one
    // at a time, so the figures stored with a segment count only segments stored before.
    // Whether the queue was empty.
    bool Settle(SegmentSession* session, int32_t rc, const TransferStat& stat, RunPartial* partial);

private:
    // A segment that is through is stored at once: a run cut off by a crash then keeps
    // it. Its data file is closed by now.
    void PersistSegment(const NRXSegment_t* segment);
    void Unload();
    // Releases a waiting stopper: the protocol handle is closed and the record stored.
    // The task lets go of the record here, since the unload that follows may free it
    // while the task is still listed for progress readers.
    void MarkDone();

    std::string fileId_, pkgId_, projectId_, shown_;
    std::string lowest_;
    RunTimes times_;  // under file->Lock
    std::mutex settleLock_;
};

}  // namespace Norix
