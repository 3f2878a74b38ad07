// The file access zelt is given for one segment transfer: each adapter turns the
// protocol's view (a file as long as the segment, named by the segment id, or the
// segment's resume file) into an operation on the real local file, through the program's
// IOHandler_t slot when it is set, else on the run's own descriptor or a plain stream.
// Resume files are the kit's own and never go to the program's slots (ResumeFile.h). The segment's
// session (SegmentSession) is the table's user value; the adapters read its task's paths, file
// record and its segment without locks, since none of them changes during the protocol
// call.
//
// Threads: the threads moving the segments and zelt's read-ahead and write-behind
// threads, several transfers at once. No adapter keeps state between calls.
#pragma once

#include <cstdint>
#include <string>

#include "CDataStruct.h"
#include "zelt/zelt.h"

namespace Norix {

struct HTransferTask_t;
struct SegmentSession;

// Mode of a new temporary download file: the file's recorded mode is applied only once
// the data is verified. Resume files are as private (ResumeFile.h).
constexpr int kTempFileMode = 0600;

int32_t IO_Create(const char* name, int64_t size, int32_t flags, void* task);
// Resume files only: a data name is never removed (it is the upload's source or the
// download's data).
int32_t IO_Delete(const char* name, int32_t flags, void* task);
int32_t IO_Stat(const char* name, int32_t flags, int64_t* size, void* task);
void* IO_Open_Send(const char* name, int32_t flags, void* task);
void* IO_Open_Receive(const char* name, int32_t flags, void* task);
int32_t IO_Close(void* file, void* task);
int32_t IO_Read(void* file, void* buffer, int32_t length, void* task);
int32_t IO_Write(void* file, const void* data, int32_t length, void* task);
int32_t IO_Seek(void* file, int64_t offset, int32_t whence, void* task);
int32_t IO_ReadAt(void* file, int64_t offset, void* buffer, int32_t length, void* task);
int32_t IO_WriteAt(void* file, int64_t offset, const void* data, int32_t length, void* task);

// The table for one segment's session; direction selects the open adapter.
ZeltIOCallbacks TransferCallbacks(SegmentSession* session, NRXDirection direction);

// A system error that refuses data a place (no space, a quota, a file-size limit, a
// read-only file system, no permission): no retry mends it until the user does.
bool IsWriteRefusal(int error);

// Byte offset in the whole file where the session's segment begins: the sizes of the
// segments with a lower SegIndex.
int64_t SegmentBase(const SegmentSession* session);
// The temporary file a download writes: localPath, then the file id, then ".norix".
std::string TempPath(const HTransferTask_t* task);

// The protocol's notifier, user the engine of the transfer: its receiver's input-output
// overload (ZELT_EVENT_IO_OVERLOAD, data the write speed in bytes per second) goes to the
// engine (CUtilTransfer::IOOverload).
int32_t Zelt_EventCallback(void* source, int32_t event, void* data, void* user);

}  // namespace Norix
