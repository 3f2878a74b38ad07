// File checks of the verification thread, free of any kit state. Any thread.
#pragma once

#include <string>

#include "file_identity.h"
#include "filemem/file_memory.h"

namespace Norix {

// What an upload's source is now against the identity (known) recorded when the kit took
// the file up: NRX_OK while path names that very file, unchanged, without a link;
// NRX_E_FILE_RECORD when nothing is there any more; NRX_E_SOURCE_CHANGED for anything else
// (another file, a link, the file written, truncated, extended or only touched).
int SourceChange(const std::string& path, const varn::FileIdentity& recorded);

// A download's temporary file is the one the kit recorded (known), unchanged since.
bool PartialHolds(const std::string& temp, const varn::FileIdentity& recorded);
// The file at path is the recorded temporary file moved there: a rename keeps all but
// the change time.
bool PartialMovedTo(const std::string& path, const varn::FileIdentity& recorded);

// Empties path's content when it cannot be removed (a folder whose entries cannot change),
// so that what it held counts for nothing: true once it is gone or empty; false, with
// errno, when neither can be done. Never follows a link or waits on a FIFO, and empties
// only a regular file of this user's with no other name. Resume files
// and changed partial files go this way.
bool RemoveOrEmpty(const std::string& path);

// Where a download's data is written until it is verified: the final path, then the file
// id, then ".norix".
std::string DownloadTempPath(const std::string& finalPath, const std::string& fileId);

// The resume file zelt keeps for one segment in resumeDir: "." + segment id + ".rbm".
std::string SegmentResumePath(const std::string& resumeDir, const std::string& segmentId);
// The segment's resume file in resumeDir gone or empty (RemoveOrEmpty), so that it claims
// no block, and with it the pieces kept of the segment (under its lock); false, logged and
// with errno, when the file can be neither.
bool ForgetResumeFile(const std::string& resumeDir, NRXSegment_t* segment);

// Two hexadecimal digests name the same value: same length, same digits in any case.
bool SameHexDigest(const std::string& a, const std::string& b);

}  // namespace Norix
