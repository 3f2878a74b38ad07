// What an attempt on a file reaches through the verification thread of one direction: the
// handle's session parts (store, cache, REST session, events) while the thread is not left
// behind, whether the thread was asked to stop, and the storing of a file's state.
//
// Threading: the verification thread, and DoVerifyLocal's caller for Handle(). Ownership:
// the verification thread owns it; the handle and the thread outlive it.
#pragma once

#include <functional>
#include <string>

#include "base/KitHandle.h"
#include "filemem/file_memory.h"
#include "verify/LeavableThread.h"

namespace Norix {

class VerifySession {
public:
    // running answers false once the thread was asked to stop.
    VerifySession(NRXHandle_t* handle, NRXDirection direction, LeavableThread& thread,
                  std::function<bool()> running);
    VerifySession(const VerifySession&) = delete;
    VerifySession& operator=(const VerifySession&) = delete;

    NRXDirection Direction() const { return direction_; }
    // The handle: its parts are reached only inside WithSessionParts.
    NRXHandle_t* Handle() const { return handle_; }
    // Runs use unless the thread was left behind; whether it ran.
    template <typename Use>
    bool WithSessionParts(Use use) {
        return thread_.WithSessionParts(use);
    }
    // True once the thread was asked to stop.
    bool StopAsked() const { return !running_(); }

    // Writes the file's state (and, with segmentState >= 0, every segment's) under the
    // record's locks, then stores the record.
    void WriteState(NRXFile_t* file, int fileState, int segmentState = -1);
    // Raises a file event of the direction to the program.
    void RaiseEvent(int event, int code, const std::string& fileId, const std::string& pkgId,
                    const std::string& projectId);

private:
    void Persist(NRXFile_t* file);

    NRXHandle_t* const handle_;
    const NRXDirection direction_;
    LeavableThread& thread_;
    const std::function<bool()> running_;
};

}  // namespace Norix
