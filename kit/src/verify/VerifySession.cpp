#include "verify/VerifySession.h"

#include <shared_mutex>
#include <utility>

#include "base/KitEvents.h"
#include "base/KitLog.h"
#include "store/CSqlOperator.h"

namespace Norix {

VerifySession::VerifySession(NRXHandle_t* handle, NRXDirection direction, LeavableThread& thread,
                             std::function<bool()> running)
    : handle_(handle), direction_(direction), thread_(thread), running_(std::move(running)) {}

void VerifySession::WriteState(NRXFile_t* file, int fileState, int segmentState) {
    thread_.WithSessionParts([&] {
        {
            std::unique_lock<std::shared_mutex> fileLock(file->Lock);
            if (segmentState >= 0) {
                for (NRXSegment_t* segment : file->SegmentList) {
                    if (!segment) continue;
                    std::unique_lock<std::shared_mutex> segmentLock(segment->Lock);
                    segment->SegState = segmentState;
                }
            }
            file->FileState = fileState;
        }
        Persist(file);
    });
}

void VerifySession::Persist(NRXFile_t* file) {
    CSqlOperator* store = handle_->store.get();
    if (!store || !store->PersistentFileInfo(direction_, file))
        NRXLOG_ERROR("the state of file %s cannot be stored", file->File_ID.c_str());
}

void VerifySession::RaiseEvent(int event, int code, const std::string& fileId,
                               const std::string& pkgId, const std::string& projectId) {
    thread_.WithSessionParts([&] {
        RaiseFileEvent(handle_, direction_, event,
                       MakeEventInfo(projectId.c_str(), pkgId.c_str(), fileId.c_str(), code));
    });
}

}  // namespace Norix
