// The building of one transfer task from the server's records: the connect guard, the file
// record and its state, the checks of the local file, the download paths and the server's
// transfer session. A listed task comes out, or a reason.
//
// Threads: a builder lives on the caller's thread for one build and blocks there for the
// server's requests. Ownership: it borrows the engine and the handle, which outlive it; the
// task it makes goes to the engine's list (or is freed when the list refuses it).
#pragma once

#include <string>

#include "engine/CUtilTransfer.h"

namespace Norix {

class TaskBuilder {
public:
    TaskBuilder(CUtilTransfer& engine, NRXHandle_t* handle, NRXDirection direction)
        : engine_(engine), handle_(handle), direction_(direction) {}
    TaskBuilder(const TaskBuilder&) = delete;
    TaskBuilder& operator=(const TaskBuilder&) = delete;

    // A listed task, or null with *result set (CUtilTransfer::BuildTransferTask's reasons).
    HTransferTask_t* BuildUpload(int* result, const std::string& fileId);
    // folder is the download folder, never empty.
    HTransferTask_t* BuildDownload(int* result, const std::string& fileId,
                                   const std::string& folder);

private:
    // The steps both builds begin with: the connect guard, a listed task, the record and
    // its state. The record when the build goes on; else null with *result set.
    NRXFile_t* BeginBuild(int* result, const std::string& fileId);
    // Ends a build that loaded the record: the connect entry and the record go. Null.
    HTransferTask_t* FailBuild(int* result, const std::string& fileId, int code);

    CUtilTransfer& engine_;
    NRXHandle_t* const handle_;
    const NRXDirection direction_;
};

}  // namespace Norix
