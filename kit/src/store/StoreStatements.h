// The statements that change the transfer store, with their values bound in column order,
// never inside the text: pure functions of their arguments.
//
// Threading: any thread; no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filemem/file_memory.h"
#include "store/CSqlConnect.h"

namespace Norix {

class StoreStatements {
public:
    // The insert takes the record's 22 stored fields and cuts FileName, FilePath and
    // FilePath_Abs to 512 bytes; the caller holds the record's read lock. Segment states are
    // passed in, read under their own locks.
    static SqlStatement AddFileInfo(int direction, const NRXFile_t& values);
    static SqlStatement UpdateFileInfo(int direction, const std::string& fileId, int64_t startTime,
                                       int64_t finishTime, int64_t lastTime,
                                       uint64_t totalPauseTime, uint64_t finishSize,
                                       uint64_t totalBytes, int32_t fileState);
    static SqlStatement UpdateFilePathAbs(int direction, const std::string& fileId,
                                          const std::string& pathAbs);
    // An upload's source identity, a download's partial file identity (or, given its
    // columns, another identity of the row); nulls for an identity not known.
    static SqlStatement UpdateIdentity(int direction, const std::string& fileId,
                                       const varn::FileIdentity& identity,
                                       const char* const (&columns)[5]);
    static SqlStatement UpdateIdentity(int direction, const std::string& fileId,
                                       const varn::FileIdentity& identity) {
        return UpdateIdentity(direction, fileId, identity, IdentityColumns(direction));
    }
    static SqlStatement DeleteFileInfo(int direction, const std::string& fileId);
    static SqlStatement AddSegmentInfo(int direction, const std::string& segmentId, int32_t index,
                                       uint64_t size, int32_t state, const std::string& fileId);
    static SqlStatement UpdateSegmentState(int direction, const std::string& segmentId,
                                           int32_t state);
    // A download segment's digest (null for none, -1) and its received pieces (null for
    // none).
    static SqlStatement UpdateSegmentDigests(const std::string& segmentId, int64_t digest,
                                             const std::vector<SegmentPiece>& received);
    static SqlStatement DeleteSegmentInfo(int direction, const std::string& segmentId);
    // The server's row, in place of the one it had.
    static SqlStatement SavePath(int direction, const std::string& server, const StoredPath& path);
};

}  // namespace Norix
