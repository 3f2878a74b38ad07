#include "verify/VerifyFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "CDataStruct.h"
#include "base/KitLog.h"

namespace Norix {

int SourceChange(const std::string& path, const varn::FileIdentity& recorded) {
    if (varn::IdentifyFile(path.c_str()) == recorded) return NRX_OK;
    struct stat info;
    const bool gone = lstat(path.c_str(), &info) != 0 && errno == ENOENT;
    return gone ? NRX_E_FILE_RECORD : NRX_E_SOURCE_CHANGED;
}

bool PartialHolds(const std::string& temp, const varn::FileIdentity& recorded) {
    return recorded.known && varn::IdentifyFile(temp.c_str()) == recorded;
}

bool PartialMovedTo(const std::string& path, const varn::FileIdentity& recorded) {
    const varn::FileIdentity now = varn::IdentifyFile(path.c_str());
    return recorded.known && now.known && now.device == recorded.device &&
           now.inode == recorded.inode && now.size == recorded.size &&
           now.mtime_ns == recorded.mtime_ns;
}

bool RemoveOrEmpty(const std::string& path) {
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    const int refused = errno;
    const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        errno = refused;
        return false;
    }
    struct stat info {};
    bool emptied = false;
    int error = refused;
    // Only a file the kit may have made: a regular file of this user's with no other name. A
    // user's file linked in under the name keeps its bytes.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
        info.st_uid == geteuid()) {
        emptied = ftruncate(fd, 0) == 0;
        if (!emptied) error = errno;
    }
    close(fd);
    errno = error;
    return emptied;
}

std::string DownloadTempPath(const std::string& finalPath, const std::string& fileId) {
    return finalPath + fileId + ".norix";
}

std::string SegmentResumePath(const std::string& resumeDir, const std::string& segmentId) {
    return resumeDir + "." + segmentId + ".rbm";
}

bool ForgetResumeFile(const std::string& resumeDir, NRXSegment_t* segment) {
    {
        std::unique_lock<std::shared_mutex> lock(segment->Lock);
        segment->Received.clear();
    }
    const std::string resume = SegmentResumePath(resumeDir, segment->Segment_ID);
    if (RemoveOrEmpty(resume)) return true;
    const int error = errno;
    NRXLOG_ERROR("resume file %s can be neither removed nor emptied: %s", resume.c_str(),
                 std::strerror(error));
    errno = error;
    return false;
}

bool SameHexDigest(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace Norix
