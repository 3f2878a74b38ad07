#include "verify/UploadVerifier.h"

#include <optional>
#include <shared_mutex>

#include "base/KitLog.h"
#include "filemem/RecordStates.h"
#include "rest/SegmentStates.h"
#include "store/CCacheManage.h"
#include "verify/VerifyFiles.h"

namespace Norix {
namespace {

constexpr int kServerSegmentNotUploaded = 0;
constexpr int kServerSegmentChecking = 1;
constexpr int kServerSegmentFailed = 4;

// Walks the local segments in order until one is not done on both sides. A segment the
// server reports as failed clears *retry; one it reports as being recorded or checked, or
// one done here that it reports as not uploaded, sets *pending; on a final attempt the
// mismatching segment takes the server's state. True when every segment is done on both
// sides.
bool SegmentsDone(NRXFile_t* file, const NRXSegmentList& server, bool* retry,
                  UploadVerifier::Pending* pending, bool final) {
    std::shared_lock<std::shared_mutex> fileLock(file->Lock);
    for (NRXSegment_t* segment : file->SegmentList) {
        if (!segment) continue;
        const int local = SegStateOf(segment);
        const int remote = ParseSegmentState(server, segment->Segment_ID);
        if (local == remote && remote == kSegmentDone) continue;
        if (remote == kServerSegmentFailed) *retry = false;
        if (remote == kServerSegmentChecking) *pending = UploadVerifier::Pending::kChecking;
        if (local == kSegmentDone && remote == kServerSegmentNotUploaded)
            *pending = UploadVerifier::Pending::kRecording;
        if (final) SetSegState(segment, remote);
        NRXLOG_INFO("Verify Info: SegID: %s, segState: %d, fileID: %s", segment->Segment_ID.c_str(),
                    remote, file->File_ID.c_str());
        return false;
    }
    return true;
}

}  // namespace

void UploadVerifier::Verify(const std::string& fileId, bool* done, bool* retry, Pending* pending,
                            bool final, int* stopCode) {
    *done = false;
    *pending = Pending::kNo;
    std::optional<LoadedFile> loaded;
    session_.WithSessionParts(
        [&] { loaded.emplace(session_.Handle()->cache.get(), NRX_UPLOAD, fileId); });
    NRXFile_t* file = loaded ? loaded->get() : nullptr;
    if (!file) return;
    std::string source;
    varn::FileIdentity identity;
    {
        std::shared_lock<std::shared_mutex> lock(file->Lock);
        if (ReadsPlainSource(*file)) identity = file->SourceIdentity;
        source = file->FilePath_Abs;
    }
    // What was sent is the file as it was taken up only while the source is still that
    // file: a version written meanwhile may have been read in part. A source removed since
    // is no such sign: every segment's open found the file unchanged, and moving or
    // deleting it once sent is the user's to do.
    if (identity.known) {
        const int change = SourceChange(source, identity);
        if (change == NRX_E_SOURCE_CHANGED) {
            NRXLOG_ERROR("Verify upload file: %s-%s changed since it was added", fileId.c_str(),
                         source.c_str());
            session_.WriteState(file, kFileStopped);
            *stopCode = change;
            return;
        }
    }
    NRXSegmentList server;
    int rc = NRX_E_PART_MISSING;
    session_.WithSessionParts([&] {
        rc = AskSenderSegments(session_.Handle()->restSession.get(), NRX_UPLOAD, fileId, &server);
    });
    if (rc != 0) {
        DestroySegmentList(server);
        if (final) session_.WriteState(file, kFileStopped);
        NRXLOG_ERROR("GetFileInfo error: %d, fileID: %s", rc, fileId.c_str());
        return;
    }
    // A server that lists no segment has nothing left to confirm.
    const bool verified = server.empty() || SegmentsDone(file, server, retry, pending, final);
    DestroySegmentList(server);
    if (verified) {
        *done = true;
        session_.WriteState(file, kFileFinished);
    } else if (final) {
        session_.WriteState(file, kFileStopped);
    }
}

}  // namespace Norix
