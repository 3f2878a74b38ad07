// The kit's in-memory file and segment records and their life cycle.
//
// A file record owns its segment records. A record is either private to whoever made or
// copied it (freed with DestroyFile / DestroyFileList), or the shared record of the file
// cache, which frees it when the file is unloaded. Lock order: a file's lock before the
// locks of its segments. The make, copy and query functions may be called on any thread.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "file_identity.h"

namespace Norix {

// Bytes of a download segment that went to the file whole: where they lie from the
// segment's start, and the CRC-32 of them as they were written.
struct SegmentPiece {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint32_t crc = 0;
};

struct NRXSegment_t {
    std::string Segment_ID;
    int32_t SegIndex = 0;
    uint64_t SegSize = 0;
    int32_t SegState = 0;  // 0 not moved, 1 being moved, 2 moved, 3 to be moved again
    // Downloads: the CRC-32 of the segment's bytes as the kit wrote them, taken when it was
    // moved; -1 for none. Stored with the download's segment row only.
    int64_t SegDigest = -1;
    // Downloads of a segment not moved whole yet: what earlier runs wrote of it, as the
    // segment's resume file counts it received, in order and apart. A resumed run takes its
    // digest from these, never by reading those bytes back. Stored with the download's
    // segment row only.
    std::vector<SegmentPiece> Received;
    mutable std::shared_mutex Lock;  // guards SegState, SegDigest and Received
};

using NRXSegmentList = std::vector<NRXSegment_t*>;

// One file of one direction; the stored fields are the columns of the store's file tables.
struct NRXFile_t {
    std::string File_ID;
    int32_t FileComposition = 0;
    std::string FileName;
    int32_t FileType = 0;  // 0 folder, 1 regular file
    int32_t FileMode = 0;
    uint64_t FileSize = 0;
    uint64_t FileOriginSize = 0;
    std::string FilePath;
    std::string FilePath_Abs;
    std::string RemotePath;    // neither stored nor copied
    int32_t DigestMethod = 0;  // 0 none, 1 MD5, 2 SHA-1
    std::string Digest;
    int32_t EncryptionType = 0;
    int32_t MtuSize = 0;
    std::string Pkg_ID;
    std::string Project_ID;
    int64_t StartTime = 0;
    int64_t FinishTime = 0;
    int64_t LastTime = 0;
    uint64_t TotalPauseTime = 0;
    uint64_t FinishSize = 0;
    uint64_t TotalBytes = 0;
    int32_t FileState = 0;  // 0 new/reset, 1 transferring, 2 finished, 3 stopped, 4 transferred
    // Uploads of a plain file: the source as it was when the kit took the file up; every
    // later read must find it so. Stored with the upload row only.
    varn::FileIdentity SourceIdentity;
    // Downloads of a file with data: the temporary file as the kit last left it, taken
    // after its own writes; any other state of it means someone else changed it. Stored
    // with the download row only.
    varn::FileIdentity PartialIdentity;
    // Downloads of a container: the journal of its last unpacking, as the unpacking made it
    // (device and inode are what tell it); none once the members are the user's. Stored
    // with the download row only.
    varn::FileIdentity UnpackJournal;
    NRXSegmentList SegmentList;      // owned
    mutable std::shared_mutex Lock;  // guards the fields above and the list
};

using NRXFileList = std::vector<NRXFile_t*>;

// A new empty record; null only when memory runs out.
NRXFile_t* NewFileInfo();
// A deep copy of source (RemotePath left empty), taken under the source's read lock and
// each segment's read lock; the empty record for null.
NRXFile_t* NewFileInfo(const NRXFile_t* source);
NRXSegment_t* NewSegmentInfo();
// A copy of source's id, index, size, state, digest and received pieces (under its read
// lock); empty for null.
NRXSegment_t* NewSegmentInfo(const NRXSegment_t* source);

// Free a record (a file with all its segments); nothing for null. They take no lock: no
// other thread may still reach the record.
void DestroyFile(NRXFile_t* file);
void DestroySegment(NRXSegment_t* segment);
// Free every record the list holds; the entries stay for the caller to clear.
void DestroySegmentList(NRXSegmentList& list);
void DestroyFileList(NRXFileList& list);

// SegState of the first segment with that id (read under its lock); 0 when none matches.
int ParseSegmentState(const NRXSegmentList& list, const std::string& segmentId);

}  // namespace Norix
